// Packet and frame queues. Every packet carries the queue's serial at the time it was put; a
// flush marker raises the serial, so consumers can tell data from before a seek and drop it.
#include "Src/player/FXPlayInternal.h"

// ---- Packet queue ---------------------------------------------------------------------------

void packet_queue_init(TPacketQueue* q) {
  std::lock_guard<std::mutex> lock(q->mutex);
  q->first_pkt = q->last_pkt = nullptr;
  q->nb_packets = q->size = 0;
  // Starts aborted: every put fails and every get returns -1 until packet_queue_start clears this.
  // The serial is left as it was, so serials keep rising across reuses of the queue.
  q->abort_request = 1;
  q->eof = 0;
}

// Caller must hold q->mutex. Appends at the tail. A flush node carries no packet and raises the
// serial before it is stamped, so the marker and everything after it share the new serial. For
// example, serial 3 becomes 4, and the flush node and the packets that follow carry 4.
static int put_node_locked(TPacketQueue* q, AVPacket* pkt, bool flush) {
  if (q->abort_request) return -1;
  auto* node = new (std::nothrow) TMyAVPacketList;
  if (!node) return -1;
  node->pkt = pkt;
  node->flush = flush;
  if (flush) q->serial++;
  node->serial = q->serial;
  if (!q->last_pkt)
    q->first_pkt = node;
  else
    q->last_pkt->next = node;
  q->last_pkt = node;
  q->nb_packets++;
  // Counts payload bytes plus a fixed overhead per node, so flush and empty nodes still weigh
  // something. packet_queue_get subtracts the same sum, so size returns to 0 when the queue is
  // drained.
  q->size += (pkt ? pkt->size : 0) + kPacketNodeOverhead;
  q->eof = 0;
  q->cond.notify_all();
  return 0;
}

int packet_queue_put(TPacketQueue* q, AVPacket* pkt) {
  // Takes over the caller's references, so pkt is left blank whether the put succeeds or fails.
  AVPacket* own = av::av_packet_alloc();
  if (!own) {
    av::av_packet_unref(pkt);
    return -1;
  }
  av::av_packet_move_ref(own, pkt);
  std::lock_guard<std::mutex> lock(q->mutex);
  if (put_node_locked(q, own, false) < 0) {
    av::av_packet_free(&own);
    return -1;
  }
  return 0;
}

int packet_queue_put_flush(TPacketQueue* q) {
  std::lock_guard<std::mutex> lock(q->mutex);
  return put_node_locked(q, nullptr, true);
}

// An empty packet tagged only with the stream index. It is queued as ordinary data under the
// current serial, not as a flush.
int packet_queue_put_nullpacket(TPacketQueue* q, int stream_index) {
  AVPacket* pkt = av::av_packet_alloc();
  if (!pkt) return -1;
  pkt->stream_index = stream_index;
  std::lock_guard<std::mutex> lock(q->mutex);
  if (put_node_locked(q, pkt, false) < 0) {
    av::av_packet_free(&pkt);
    return -1;
  }
  return 0;
}

static void free_node(TMyAVPacketList* node) {
  if (node->pkt) av::av_packet_free(&node->pkt);
  delete node;
}

// Empties the list but leaves serial, abort_request and eof alone. flush_all_queues follows it
// with a flush marker to raise the serial.
void packet_queue_flush(TPacketQueue* q) {
  std::lock_guard<std::mutex> lock(q->mutex);
  for (TMyAVPacketList* node = q->first_pkt; node;) {
    TMyAVPacketList* next = node->next;
    free_node(node);
    node = next;
  }
  q->first_pkt = q->last_pkt = nullptr;
  q->nb_packets = 0;
  q->size = 0;
}

void packet_queue_destroy(TPacketQueue* q) { packet_queue_flush(q); }

// Blocked getters wake, see the flag and return -1. Queued nodes stay until the queue is flushed.
void packet_queue_abort(TPacketQueue* q) {
  std::lock_guard<std::mutex> lock(q->mutex);
  q->abort_request = 1;
  q->cond.notify_all();
}

void packet_queue_start(TPacketQueue* q) {
  std::lock_guard<std::mutex> lock(q->mutex);
  q->abort_request = 0;
  // The flush marker raises the serial, so the first node a consumer takes after the start is a
  // flush.
  put_node_locked(q, nullptr, true);
}

// Returns 1 with a node taken, 0 when empty and not blocking, and -1 once aborted. The abort check
// runs before each take, so nothing is handed out after an abort.
int packet_queue_get(TPacketQueue* q, AVPacket* pkt, bool block, int* serial, bool* flush) {
  std::unique_lock<std::mutex> lock(q->mutex);
  for (;;) {
    if (q->abort_request) return -1;
    if (TMyAVPacketList* node = q->first_pkt) {
      q->first_pkt = node->next;
      if (!q->first_pkt) q->last_pkt = nullptr;
      q->nb_packets--;
      q->size -= (node->pkt ? node->pkt->size : 0) + kPacketNodeOverhead;
      // The caller's previous contents are released first. A flush node leaves pkt empty.
      av::av_packet_unref(pkt);
      if (node->pkt) av::av_packet_move_ref(pkt, node->pkt);
      if (serial) *serial = node->serial;
      *flush = node->flush;
      free_node(node);
      return 1;
    }
    if (!block) return 0;
    // The loop rechecks abort and the head after every wake, so spurious wake-ups are harmless.
    q->cond.wait(lock);
  }
}

int packet_queue_nb_packets(TPacketQueue* q) {
  std::lock_guard<std::mutex> lock(q->mutex);
  return q->nb_packets;
}

// ---- Frame queue ----------------------------------------------------------------------------

static void unref_item(TFFFrame* vp) {
  // The subtitle is freed only if it holds rects, so an unused slot's empty subtitle is skipped.
  av::av_frame_unref(vp->frame);
  if (vp->sub.num_rects || vp->sub.rects) av::avsubtitle_free(&vp->sub);
}

int frame_queue_init(TFrameQueue* f, TPacketQueue* pktq, int max_size, int keep_last) {
  // Ring buffer: rindex is read, windex is written, size counts the filled slots. rindex_shown is
  // 1 when the frame at rindex was shown but kept back by keep_last.
  f->rindex = f->windex = f->size = 0;
  f->rindex_shown = 0;
  f->cindex = 0;
  f->pktq = pktq;
  // Clamped to the storage the queue has. Only these slots get frames, and destroy walks the same
  // count.
  f->max_size = std::min(max_size, FRAME_QUEUE_SIZE);
  f->keep_last = keep_last != 0;
  for (int i = 0; i < f->max_size; i++)
    if (!(f->queue[i].frame = av::av_frame_alloc())) return AVERROR(ENOMEM);
  return 0;
}

void frame_queue_destroy(TFrameQueue* f) {
  for (int i = 0; i < f->max_size; i++) {
    TFFFrame* vp = &f->queue[i];
    if (vp->frame) {
      unref_item(vp);
      av::av_frame_free(&vp->frame);
    }
  }
  frame_queue_free_overlays(f);
}

void frame_queue_signal(TFrameQueue* f) {
  std::lock_guard<std::mutex> lock(f->mutex);
  f->cond.notify_all();
}

TFFFrame* frame_queue_peek(TFrameQueue* f) {
  // Skips the kept frame. For example, rindex 2, rindex_shown 1 and max_size 3 give slot 0.
  return &f->queue[(f->rindex + f->rindex_shown) % f->max_size];
}

TFFFrame* frame_queue_peek_next(TFrameQueue* f) {
  return &f->queue[(f->rindex + f->rindex_shown + 1) % f->max_size];
}

// With rindex_shown 1 this is the frame shown last; before anything is shown, it is the same slot
// peek returns.
TFFFrame* frame_queue_peek_last(TFrameQueue* f) { return &f->queue[f->rindex]; }

static bool pktq_aborted(TPacketQueue* q) { return q->abort_request != 0; }
static bool pktq_eof(TPacketQueue* q) { return q->eof != 0; }

TFFFrame* frame_queue_peek_writable(TFrameQueue* f) {
  std::unique_lock<std::mutex> lock(f->mutex);
  // Woken by the reader taking a frame, or by frame_queue_signal after the packet queue's
  // abort; both change what is checked here under this lock first, so no wake-up is lost
  // and the wait needs no time-out (a time-out would wake the thread all through playback).
  while (f->size >= f->max_size && !pktq_aborted(f->pktq)) f->cond.wait(lock);
  // Returns nullptr only on abort; otherwise the writer fills windex outside the lock and then
  // calls push.
  if (pktq_aborted(f->pktq)) return nullptr;
  return &f->queue[f->windex];
}

TFFFrame* frame_queue_peek_readable(TFrameQueue* f) {
  std::unique_lock<std::mutex> lock(f->mutex);
  // Woken by a push, or by frame_queue_signal after the packet queue's abort or end of file.
  while (f->size - f->rindex_shown <= 0 && !pktq_aborted(f->pktq) && !pktq_eof(f->pktq)) f->cond.wait(lock);
  // A nullptr means abort, or end of file with no unshown frame left.
  if (pktq_aborted(f->pktq)) return nullptr;
  if (f->size - f->rindex_shown <= 0) return nullptr;
  return &f->queue[(f->rindex + f->rindex_shown) % f->max_size];
}

void frame_queue_push(TFrameQueue* f) {
  // Only the single writer moves windex, so it is updated outside the lock. size is the count
  // shared with the reader.
  if (++f->windex == f->max_size) f->windex = 0;
  std::lock_guard<std::mutex> lock(f->mutex);
  f->size++;
  f->cond.notify_all();
}

void frame_queue_next(TFrameQueue* f) {
  // With keep_last, the first next only marks the frame as shown. It stays counted in size, and
  // peek_last still returns it.
  if (f->keep_last && !f->rindex_shown) {
    std::lock_guard<std::mutex> lock(f->mutex);
    f->rindex_shown = 1;
    return;
  }
  // The slot can be released before taking the lock: while size still counts it, the writer never
  // gets it.
  unref_item(&f->queue[f->rindex]);
  std::lock_guard<std::mutex> lock(f->mutex);
  if (++f->rindex == f->max_size) f->rindex = 0;
  f->size--;
  f->cond.notify_all();
}

// Undoes the shown mark and returns 1 if there was one, so the kept frame becomes peekable again.
int frame_queue_prev(TFrameQueue* f) {
  std::lock_guard<std::mutex> lock(f->mutex);
  int ret = f->rindex_shown;
  f->rindex_shown = 0;
  return ret;
}

int frame_queue_nb_remaining(TFrameQueue* f) {
  std::lock_guard<std::mutex> lock(f->mutex);
  // Does not count the kept frame.
  return f->size - f->rindex_shown;
}

int64_t frame_queue_last_pos(TFrameQueue* f) {
  // From any thread: under the lock the shown slot stays in the queue, so its decoder thread
  // does not write it meanwhile.
  std::lock_guard<std::mutex> lock(f->mutex);
  if (!f->rindex_shown || f->size <= 0) return -1;
  const TFFFrame* fp = &f->queue[f->rindex];
  // A serial different from the queue's means the frame predates the latest flush, so its position
  // no longer applies.
  if (fp->serial == f->pktq->serial) return fp->pos;
  return -1;
}
