// The SDL-style layer: condition variables, semaphores and mutexes, the 127-slot event ring
// and its cut-out walk, owned threads, overlays.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/player/SDLSim.h"
#include "Src/runtime/FFLoad.h"

namespace {

TFF_Event Ev(int32_t type, intptr_t tag) {
  TFF_Event e{};
  e.user.type_ = type;
  e.user.data1 = reinterpret_cast<void*>(tag);
  return e;
}

intptr_t Tag(const TFF_Event& e) { return reinterpret_cast<intptr_t>(e.user.data1); }

// Every event left in the queue as (type, tag), oldest first.
std::vector<std::pair<int32_t, intptr_t>> Drain(TEventQueue& q) {
  std::vector<std::pair<int32_t, intptr_t>> out;
  TFF_Event e{};
  while (q.PopupEvent(&e) == 1) out.emplace_back(e.type_, Tag(e));
  return out;
}

TEST(SDLSimTest, CondWaitTimesOutWithTheMutexHeldAgain) {
  PFF_Cond cond = FF_CreateCond();
  PFF_Mutex mutex = FF_CreateMutex();
  ASSERT_TRUE(cond && mutex);
  // A signal with nobody waiting is not remembered.
  FF_CondSignal(cond);
  ASSERT_TRUE(FF_LockMutex(mutex));
  EXPECT_EQ(FF_CondWaitTimeout(cond, mutex, 10), 1);
  // Held again by us: another thread cannot take it until we let go.
  std::atomic<bool> taken{false};
  std::thread other([&] {
    FF_LockMutex(mutex);
    taken = true;
    FF_UnlockMutex(mutex);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken);
  EXPECT_TRUE(FF_UnlockMutex(mutex));
  other.join();
  EXPECT_TRUE(taken);
  FF_DestroyCond(cond);
  FF_DestroyMutex(mutex);
}

TEST(SDLSimTest, SignalWakesEachWaiterOnce) {
  PFF_Cond cond = FF_CreateCond();
  PFF_Mutex mutex = FF_CreateMutex();
  int items = 0, consumed = 0;  // under mutex
  std::vector<std::thread> waiters;
  std::atomic<int> results{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      FF_LockMutex(mutex);
      while (items == 0) {
        int r = FF_CondWait(cond, mutex);
        if (r != 0) results++;  // anything but "signalled" is wrong without a time-out
      }
      --items;
      ++consumed;
      FF_UnlockMutex(mutex);
    });
  }
  for (int i = 0; i < 4; ++i) {
    FF_LockMutex(mutex);
    ++items;
    FF_UnlockMutex(mutex);
    FF_CondSignal(cond);
  }
  // A signal that arrived before a waiter slept is covered by the predicate; keep
  // signalling until everyone is through.
  for (int spins = 0; spins < 2000; ++spins) {
    FF_LockMutex(mutex);
    const bool done = consumed == 4;
    FF_UnlockMutex(mutex);
    if (done) break;
    FF_CondSignal(cond);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(results, 0);
  FF_DestroyCond(cond);
  FF_DestroyMutex(mutex);
}

TEST(SDLSimTest, NullAndForeignHandlesAreRefused) {
  EXPECT_EQ(FF_SemWait(nullptr), -1);
  EXPECT_EQ(FF_SemWaitTimeout(nullptr, 5), -1);
  EXPECT_FALSE(FF_SemPost(nullptr));
  EXPECT_FALSE(FF_LockMutex(nullptr));
  EXPECT_FALSE(FF_UnlockMutex(nullptr));
  EXPECT_EQ(FF_CondWaitTimeout(nullptr, nullptr, 5), -1);
  FF_CondSignal(nullptr);
  FF_DestroyCond(nullptr);
  FF_DestroyMutex(nullptr);
  FF_DestroySemaphore(nullptr);
  FF_FreeYUVOverlay(nullptr);
  int status = 7;
  FF_WaitThread(nullptr, &status);
  EXPECT_EQ(status, 7);

  PFF_Mutex m = FF_CreateMutex();
  EXPECT_FALSE(FF_UnlockMutex(m));  // not held by anybody
  ASSERT_TRUE(FF_LockMutex(m));
  bool foreign = true;
  std::thread([&] { foreign = FF_UnlockMutex(m); }).join();
  EXPECT_FALSE(foreign);
  EXPECT_TRUE(FF_LockMutex(m));  // re-entrant
  EXPECT_TRUE(FF_UnlockMutex(m));
  EXPECT_TRUE(FF_UnlockMutex(m));
  EXPECT_FALSE(FF_UnlockMutex(m));
  FF_DestroyMutex(m);

  // A wait whose caller does not hold the mutex fails instead of sleeping unprotected.
  PFF_Cond cond = FF_CreateCond();
  PFF_Mutex free_ = FF_CreateMutex();
  EXPECT_EQ(FF_CondWaitTimeout(cond, free_, 5), -1);
  FF_DestroyCond(cond);
  FF_DestroyMutex(free_);
}

TEST(SDLSimTest, SemaphoreCountsUpTo1024) {
  PFF_Sem sem = FF_CreateSemaphore(1);
  EXPECT_EQ(FF_SemWaitTimeout(sem, 0), 0);
  EXPECT_EQ(FF_SemWaitTimeout(sem, 10), 1);
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(FF_SemPost(sem)) << i;
  EXPECT_FALSE(FF_SemPost(sem));
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(FF_SemWait(sem), 0);
  EXPECT_EQ(FF_SemWaitTimeout(sem, 0), 1);
  FF_DestroySemaphore(sem);
}

TEST(SDLSimTest, ThreadIsJoinedWithItsResult) {
  std::atomic<int> ran{0};
  TFF_Thread* t = FF_CreateThread(
      [](void* data) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        static_cast<std::atomic<int>*>(data)->fetch_add(1);
        return 42;
      },
      &ran);
  ASSERT_NE(t, nullptr);
  int status = 0;
  FF_WaitThread(t, &status);  // frees it; ASan reports a thread that freed itself as well
  EXPECT_EQ(status, 42);
  EXPECT_EQ(ran, 1);
}

TEST(SDLSimTest, RingHolds127Events) {
  TEventQueue q;
  TFF_Event e = Ev(5, 0);
  for (int i = 0; i < 127; ++i) {
    e.user.data1 = reinterpret_cast<void*>(intptr_t(i));
    ASSERT_EQ(q.PushEvent(&e), 1) << i;
  }
  EXPECT_EQ(q.PushEvent(&e), 0);
  TFF_Event out{};
  ASSERT_EQ(q.PopupEvent(&out), 1);
  EXPECT_EQ(Tag(out), 0);
  EXPECT_EQ(q.PushUserEvent(6, reinterpret_cast<void*>(intptr_t(999))), 1);
  EXPECT_EQ(q.PushEvent(&e), 0);
  auto rest = Drain(q);
  ASSERT_EQ(rest.size(), 127u);
  EXPECT_EQ(rest.front().second, 1);
  EXPECT_EQ(rest.back(), std::make_pair(int32_t(6), intptr_t(999)));

  // Empty: the caller's record stays as it was.
  TFF_Event untouched = Ev(77, 123);
  EXPECT_EQ(q.PopupEvent(&untouched), 0);
  EXPECT_EQ(untouched.type_, 77);
  EXPECT_EQ(Tag(untouched), 123);

  q.PushUserEvent(1, nullptr);
  q.PushUserEvent(2, nullptr);
  q.Reset();
  EXPECT_EQ(q.PopupEvent(&out), 0);
}

// PeepEvents over a ring whose head sits at `offset`, so that the walk and the cut-out also
// run across the end of the slot array.
class PeepEventsTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    TFF_Event e = Ev(0, -1);
    for (int i = 0; i < GetParam(); ++i) {
      q.PushEvent(&e);
      q.PopupEvent(&e);
    }
    // Types 1 2 9 3 9 4 5: the type 9 is present twice among others.
    const int32_t types[] = {1, 2, 9, 3, 9, 4, 5};
    for (int i = 0; i < 7; ++i) {
      TFF_Event ev = Ev(types[i], 10 + i);
      q.PushEvent(&ev);
    }
  }
  TEventQueue q;
};

TEST_P(PeepEventsTest, GetTakesMatchingEventsAndKeepsTheOrderOfTheRest) {
  TFF_Event got[4] = {};
  EXPECT_EQ(q.PeepEvents(got, 4, FF_GETEVENT, 9), 2);
  EXPECT_EQ(Tag(got[0]), 12);
  EXPECT_EQ(Tag(got[1]), 14);
  using P = std::pair<int32_t, intptr_t>;
  EXPECT_EQ(Drain(q), (std::vector<P>{{1, 10}, {2, 11}, {3, 13}, {4, 15}, {5, 16}}));
}

TEST_P(PeepEventsTest, GetStopsAtTheCountAndCutsTheEnds) {
  TFF_Event got[2] = {};
  EXPECT_EQ(q.PeepEvents(got, 1, FF_GETEVENT, 9), 1);
  EXPECT_EQ(q.PeepEvents(got, 1, FF_GETEVENT, 1), 1);  // the head
  EXPECT_EQ(q.PeepEvents(got, 1, FF_GETEVENT, 5), 1);  // the last one
  EXPECT_EQ(Tag(got[0]), 16);
  using P = std::pair<int32_t, intptr_t>;
  EXPECT_EQ(Drain(q), (std::vector<P>{{2, 11}, {3, 13}, {9, 14}, {4, 15}}));
}

TEST_P(PeepEventsTest, PeekCopiesWithoutTakingAndAddAppends) {
  TFF_Event got[4] = {};
  EXPECT_EQ(q.PeepEvents(got, 4, FF_PEEKEVENT, 9), 2);
  EXPECT_EQ(Tag(got[1]), 14);
  TFF_Event more[2] = {Ev(7, 20), Ev(8, 21)};
  EXPECT_EQ(q.PeepEvents(more, 2, FF_ADDEVENT, 0), 2);
  auto all = Drain(q);
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[2].second, 12);
  EXPECT_EQ(all[8].second, 21);
}

INSTANTIATE_TEST_SUITE_P(HeadOffsets, PeepEventsTest, ::testing::Values(0, 60, 123, 127));

TEST(SDLSimTest, OverlayLaysOutThePictureAndStartsBlack) {
  ASSERT_TRUE(FFLoader.Load(TLibraries{avUtil, swScale})) << FFLoader.LastErrMsg();
  EXPECT_EQ(SDLSimMapRGB(0x12, 0x34, 0x56), 0xFF123456u);
  struct TCase {
    int w, h;
    AVPixelFormat fmt;
  };
  for (TCase c : {TCase{64, 48, AV_PIX_FMT_YUV420P}, TCase{33, 17, AV_PIX_FMT_YUV444P},
                  TCase{20, 10, AV_PIX_FMT_BGRA}}) {
    PFF_Overlay o = FF_CreateYUVOverlay(c.w, c.h, c.fmt);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->size, av::av_image_get_buffer_size(c.fmt, c.w, c.h, 1));
    EXPECT_EQ(o->pict.data[0], o->buf);
    const AVPixFmtDescriptor* d = av::av_pix_fmt_desc_get(c.fmt);
    // Every plane lies inside the buffer, however the format sizes its chroma.
    for (int p = 0; p < 4 && o->pict.data[p]; ++p) {
      const int rows = p == 1 || p == 2 ? -((-c.h) >> d->log2_chroma_h) : c.h;
      EXPECT_LE(o->pict.data[p] + o->pict.linesize[p] * rows, o->buf + o->size) << p;
    }
    const platform::TBitmap* bmp = o->RGBConverter->Bitmap();
    ASSERT_EQ(bmp->Width(), c.w);
    ASSERT_EQ(bmp->Height(), c.h);
    const uint8_t* px = bmp->ScanLine(c.h - 1) + 4 * (c.w - 1);
    EXPECT_EQ(px[0] | px[1] | px[2], 0);
    EXPECT_EQ(px[3], 255);
    EXPECT_TRUE(FF_LockYUVOverlay(o));
    EXPECT_TRUE(FF_UnlockYUVOverlay(o));
    FF_FreeYUVOverlay(o);
  }
  EXPECT_EQ(FF_CreateYUVOverlay(0, 10, AV_PIX_FMT_YUV420P), nullptr);
  EXPECT_EQ(FF_CreateYUVOverlay(10, 10, AV_PIX_FMT_NONE), nullptr);
}

}  // namespace
