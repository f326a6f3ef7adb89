// Bitmap subtitles for the engine's tests: a maker of DVD subpicture units (run-length coded
// 2-bit pictures with their display commands) written into a Matroska file through
// libavformat, a copier that cuts one subtitle packet short, and a reader that decodes a
// file's first subtitle stream into plain records (times, rectangles, pixels as RGBA) so that
// two outputs can be compared value by value.
// Everything is made at run time; FFmpeg must be loaded (EngineTest does it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFHandles.h"

namespace engine_test {

// One subpicture: a rectangle of 2-bit colour indices at (x, y) on the 720x576 canvas, shown
// from `startDelay` to `stopDelay` after the packet's time, both in the format's ticks of
// 1024/90000 s.
struct TSubPicture {
  int64_t ptsMs = 0;
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<uint8_t> indices;  // w*h, row by row, each 0..3
  uint16_t startDelay = 0;
  uint16_t stopDelay = 0;
};

// The palette entries the pictures use (index 0 transparent, 3 half transparent), as the
// colour/alpha commands pick them out of the stream's 16-colour palette.
constexpr uint8_t kColourSlot[4] = {0, 1, 2, 3};
constexpr uint8_t kAlpha[4] = {0x0, 0xf, 0xf, 0x8};

namespace bitmap_detail {

// Nibbles written most significant first; each line ends on a byte boundary.
class NibbleWriter {
 public:
  void Put(unsigned nibble) {
    if (half_) {
      bytes_.back() |= static_cast<uint8_t>(nibble & 0xf);
    } else {
      bytes_.push_back(static_cast<uint8_t>((nibble & 0xf) << 4));
    }
    half_ = !half_;
  }
  void Align() { half_ = false; }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  bool half_ = false;
};

// A run of 1..255 pixels of one colour as the shortest of the four code lengths.
inline void PutRun(NibbleWriter& w, unsigned count, unsigned colour) {
  const unsigned code = (count << 2) | colour;
  const int nibbles = count < 4 ? 1 : count < 16 ? 2 : count < 64 ? 3 : 4;
  for (int i = nibbles - 1; i >= 0; --i) w.Put(code >> (4 * i));
}

inline void PutLine(NibbleWriter& w, const TSubPicture& p, int y) {
  int x = 0;
  while (x < p.w) {
    const uint8_t c = p.indices[static_cast<size_t>(y) * p.w + x];
    int run = 1;
    while (x + run < p.w && run < 255 && p.indices[static_cast<size_t>(y) * p.w + x + run] == c) ++run;
    PutRun(w, static_cast<unsigned>(run), c);
    x += run;
  }
  w.Align();
}

inline void Put16(std::vector<uint8_t>& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Set16(std::vector<uint8_t>& b, size_t at, unsigned v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

}  // namespace bitmap_detail

// The subpicture unit: size, offset of the commands, the even lines then the odd lines, and
// two command blocks (colours, alpha, area, line offsets and start; then stop).
inline std::vector<uint8_t> EncodeSubPicture(const TSubPicture& p) {
  using namespace bitmap_detail;
  NibbleWriter lines;
  lines.Bytes().resize(4);  // size and command offset, filled in below
  const unsigned topAt = 4;
  for (int y = 0; y < p.h; y += 2) PutLine(lines, p, y);
  const unsigned bottomAt = static_cast<unsigned>(lines.Bytes().size());
  for (int y = 1; y < p.h; y += 2) PutLine(lines, p, y);
  std::vector<uint8_t> b = std::move(lines.Bytes());

  const unsigned first = static_cast<unsigned>(b.size());
  const unsigned second = first + 4 + 3 + 3 + 7 + 5 + 1 + 1;
  Put16(b, p.startDelay);
  Put16(b, second);
  b.push_back(0x03);
  b.push_back(static_cast<uint8_t>(kColourSlot[3] << 4 | kColourSlot[2]));
  b.push_back(static_cast<uint8_t>(kColourSlot[1] << 4 | kColourSlot[0]));
  b.push_back(0x04);
  b.push_back(static_cast<uint8_t>(kAlpha[3] << 4 | kAlpha[2]));
  b.push_back(static_cast<uint8_t>(kAlpha[1] << 4 | kAlpha[0]));
  const unsigned x2 = static_cast<unsigned>(p.x + p.w - 1), y2 = static_cast<unsigned>(p.y + p.h - 1);
  b.push_back(0x05);
  b.push_back(static_cast<uint8_t>(p.x >> 4));
  b.push_back(static_cast<uint8_t>((p.x & 0xf) << 4 | x2 >> 8));
  b.push_back(static_cast<uint8_t>(x2));
  b.push_back(static_cast<uint8_t>(p.y >> 4));
  b.push_back(static_cast<uint8_t>((p.y & 0xf) << 4 | y2 >> 8));
  b.push_back(static_cast<uint8_t>(y2));
  b.push_back(0x06);
  Put16(b, topAt);
  Put16(b, bottomAt);
  b.push_back(0x01);
  b.push_back(0xff);
  Put16(b, p.stopDelay);
  Put16(b, second);  // the last block points at itself
  b.push_back(0x02);
  b.push_back(0xff);
  Set16(b, 0, static_cast<unsigned>(b.size()));
  Set16(b, 2, first);
  return b;
}

// The stream's set-up text: canvas size and the 16-colour palette (RGB).
constexpr const char* kIdxHeader =
    "size: 720x576\n"
    "palette: 000000, f0e020, 2040f0, 30c050, 808080, 808080, 808080, 808080, "
    "808080, 808080, 808080, 808080, 808080, 808080, 808080, 808080\n";

namespace bitmap_detail {
struct OutputCloser {
  void operator()(AVFormatContext* s) const {
    if (s->pb) av::avio_closep(&s->pb);
    av::avformat_free_context(s);
  }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;
struct InputCloser {
  void operator()(AVFormatContext* s) const { av::avformat_close_input(&s); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
}  // namespace bitmap_detail

// Writes the pictures as the one subtitle stream of a Matroska file; "" or the error.
inline std::string WriteDvdSubtitleMkv(const std::string& path, const std::vector<TSubPicture>& pics) {
  AVFormatContext* raw = nullptr;
  if (av::avformat_alloc_output_context2(&raw, nullptr, "matroska", path.c_str()) < 0 || !raw)
    return "no matroska muxer";
  bitmap_detail::OutputPtr oc(raw);
  AVStream* st = av::avformat_new_stream(oc.get(), nullptr);
  if (!st) return "no stream";
  st->time_base = AVRational{1, 1000};
  st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  st->codecpar->codec_id = AV_CODEC_ID_DVD_SUBTITLE;
  const std::string header = kIdxHeader;
  st->codecpar->extradata =
      static_cast<uint8_t*>(av::av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!st->codecpar->extradata) return "no memory";
  std::copy(header.begin(), header.end(), st->codecpar->extradata);
  st->codecpar->extradata_size = static_cast<int>(header.size());
  if (av::avio_open2(&oc->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) < 0)
    return "cannot open " + path;
  if (av::avformat_write_header(oc.get(), nullptr) < 0) return "header refused";
  for (const TSubPicture& p : pics) {
    const std::vector<uint8_t> spu = EncodeSubPicture(p);
    ff::PacketPtr pkt(av::av_packet_alloc());
    if (!pkt || av::av_new_packet(pkt.get(), static_cast<int>(spu.size())) < 0) return "no memory";
    std::copy(spu.begin(), spu.end(), pkt->data);
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = av::av_rescale_q(p.ptsMs, AVRational{1, 1000}, st->time_base);
    pkt->duration = av::av_rescale_q((int64_t(p.stopDelay) << 10) / 90, AVRational{1, 1000}, st->time_base);
    pkt->flags |= AV_PKT_FLAG_KEY;
    if (av::av_interleaved_write_frame(oc.get(), pkt.get()) < 0) return "packet refused";
  }
  if (av::av_write_trailer(oc.get()) < 0) return "trailer refused";
  return "";
}

// Copies a Matroska file packet by packet, keeping only the first `keep` bytes of its
// `which`-th subtitle packet (counted from 0); "" or the error.
inline std::string CopyWithShortSubtitlePacket(const std::string& from, const std::string& to,
                                               int which, int keep) {
  AVFormatContext* raw = nullptr;
  if (av::avformat_open_input(&raw, from.c_str(), nullptr, nullptr) < 0) return "cannot open " + from;
  bitmap_detail::InputPtr ic(raw);
  if (av::avformat_find_stream_info(ic.get(), nullptr) < 0) return "no stream info";
  raw = nullptr;
  if (av::avformat_alloc_output_context2(&raw, nullptr, "matroska", to.c_str()) < 0 || !raw)
    return "no matroska muxer";
  bitmap_detail::OutputPtr oc(raw);
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = av::avformat_new_stream(oc.get(), nullptr);
    if (!st || av::avcodec_parameters_copy(st->codecpar, ic->streams[i]->codecpar) < 0) return "no stream";
    st->codecpar->codec_tag = 0;
    st->time_base = ic->streams[i]->time_base;
  }
  if (av::avio_open2(&oc->pb, to.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) < 0) return "cannot open " + to;
  if (av::avformat_write_header(oc.get(), nullptr) < 0) return "header refused";
  ff::PacketPtr pkt(av::av_packet_alloc());
  if (!pkt) return "no memory";
  int seen = 0;
  while (av::av_read_frame(ic.get(), pkt.get()) >= 0) {
    const AVStream* in = ic->streams[pkt->stream_index];
    if (in->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE && seen++ == which && keep < pkt->size)
      pkt->size = keep;
    av::av_packet_rescale_ts(pkt.get(), in->time_base, oc->streams[pkt->stream_index]->time_base);
    pkt->pos = -1;
    if (av::av_interleaved_write_frame(oc.get(), pkt.get()) < 0) return "packet refused";
  }
  if (seen <= which) return "too few subtitle packets";
  if (av::av_write_trailer(oc.get()) < 0) return "trailer refused";
  return "";
}

// A decoded subtitle as plain values; pixels are the palette colours each index stands for.
struct TDecodedRect {
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<uint32_t> rgba;  // w*h
  bool operator==(const TDecodedRect&) const = default;
};
struct TDecodedSub {
  int64_t pts = 0;  // microseconds, as the decoder gives it
  uint32_t start = 0, end = 0;
  std::vector<TDecodedRect> rects;
  bool operator==(const TDecodedSub&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const TDecodedSub& s) {
  o << "{pts " << s.pts << " display " << s.start << ".." << s.end;
  for (const auto& r : s.rects) o << " rect " << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
  return o << "}";
}

// Every subtitle the file's first subtitle stream decodes to, in file order; an error text in
// `error` when the file or its decoder cannot be opened.
inline std::vector<TDecodedSub> DecodeSubtitles(const std::string& path, std::string& error) {
  std::vector<TDecodedSub> out;
  AVFormatContext* raw = nullptr;
  if (av::avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    error = "cannot open " + path;
    return out;
  }
  bitmap_detail::InputPtr ic(raw);
  if (av::avformat_find_stream_info(ic.get(), nullptr) < 0) {
    error = "no stream info";
    return out;
  }
  const int index = av::av_find_best_stream(ic.get(), AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
  if (index < 0) {
    error = "no subtitle stream";
    return out;
  }
  AVStream* st = ic->streams[index];
  const AVCodec* codec = av::avcodec_find_decoder(st->codecpar->codec_id);
  ff::CodecContextPtr dec(codec ? av::avcodec_alloc_context3(codec) : nullptr);
  if (!dec || av::avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) {
    error = "no decoder";
    return out;
  }
  dec->pkt_timebase = st->time_base;
  if (av::avcodec_open2(dec.get(), codec, nullptr) < 0) {
    error = "decoder refused";
    return out;
  }
  ff::PacketPtr pkt(av::av_packet_alloc());
  auto take = [&](AVPacket* p) {
    AVSubtitle sub{};
    int got = 0;
    if (av::avcodec_decode_subtitle2(dec.get(), &sub, &got, p) < 0 || !got) return false;
    TDecodedSub d{sub.pts, sub.start_display_time, sub.end_display_time, {}};
    for (unsigned i = 0; i < sub.num_rects; ++i) {
      const AVSubtitleRect* r = sub.rects[i];
      TDecodedRect dr{r->x, r->y, r->w, r->h, {}};
      if (r->type == SUBTITLE_BITMAP && r->data[0] && r->data[1]) {
        const uint32_t* pal = reinterpret_cast<const uint32_t*>(r->data[1]);
        for (int y = 0; y < r->h; ++y)
          for (int x = 0; x < r->w; ++x) dr.rgba.push_back(pal[r->data[0][y * r->linesize[0] + x]]);
      }
      d.rects.push_back(std::move(dr));
    }
    av::avsubtitle_free(&sub);
    out.push_back(std::move(d));
    return true;
  };
  while (av::av_read_frame(ic.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == index) take(pkt.get());
    av::av_packet_unref(pkt.get());
  }
  // A decoder that holds a subtitle back gives it on an empty packet.
  pkt->data = nullptr;
  pkt->size = 0;
  while (take(pkt.get())) {
  }
  return out;
}

}  // namespace engine_test
