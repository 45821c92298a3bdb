/*
 * Decodes a client's byte stream into messages, pings and closes, resuming wherever the last read
 * ended. For each frame, feed() has parse_head() set the frame state, payload() unmask and store
 * or deliver the bytes, and end_frame() finish what payload() did not deliver. Fragments gather in
 * msg_ and control payloads in control_, so a ping between fragments disturbs neither the text nor
 * its UTF-8 state. A fault is kept in fault_ and stops later calls, so a reader serves one
 * connection and is not reused.
 */
#include "ws_frames.h"

#include <algorithm>
#include <cstring>

namespace velocrin::relay {

namespace {

constexpr unsigned char kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// Close codes a peer may send (RFC 6455, section 7.4).
bool valid_close_code(std::uint16_t c) {
  if (c >= 3000 && c <= 4999) return true;
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014);
}

// Unmasks in place; `pos` is where in the key the first byte falls.
void unmask(unsigned char* p, std::size_t n, const std::array<unsigned char, 4>& key, unsigned char& pos) {
  std::size_t i = 0;
  // Single bytes until the key wraps, so that the word loop starts at key[0]: with pos 3, one byte
  // is enough. Eight bytes are two whole keys, so pos stays 0 through that loop.
  while (i < n && pos != 0) {
    p[i++] ^= key[pos];
    pos = (pos + 1) & 3;
  }
  if (n - i >= 8) {
    std::uint64_t k8;
    unsigned char kb[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    std::memcpy(&k8, kb, 8);
    for (; n - i >= 8; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      w ^= k8;
      std::memcpy(p + i, &w, 8);
    }
  }
  for (; i < n; ++i) {
    p[i] ^= key[pos];
    pos = (pos + 1) & 3;
  }
}

}  // namespace

bool Utf8Check::feed(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (need_ == 0) {
      // Plain ASCII, eight bytes at a time.
      while (n - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i == n) break;
      const unsigned char c = p[i++];
      if (c < 0x80) continue;
      lo_ = 0x80;
      hi_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need_ = 2;
        if (c == 0xE0) lo_ = 0xA0;  // overlong
        if (c == 0xED) hi_ = 0x9F;  // surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        need_ = 3;
        if (c == 0xF0) lo_ = 0x90;  // overlong
        if (c == 0xF4) hi_ = 0x8F;  // past U+10FFFF
      } else {
        return false;
      }
    } else {
      const unsigned char c = p[i++];
      if (c < lo_ || c > hi_) return false;
      // Only the first continuation byte has a narrowed range; later ones may be anything from
      // 0x80 to 0xBF.
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
    }
  }
  return true;
}

// Nothing of the frame state is set before the whole header, key included, is there, so the caller
// can retry from the first byte with more input. A fault also returns 0: check fault_ before the
// size.
std::size_t FrameReader::parse_head(const unsigned char* h, std::size_t n) {
  if (n < 2) return 0;
  const unsigned char op = h[0] & 0x0F;
  const bool fin = (h[0] & 0x80) != 0;
  // No extension is agreed, so no reserved bit may be set; a client masks.
  if ((h[0] & 0x70) != 0 || (h[1] & 0x80) == 0) return fail(WsFault::protocol), 0;
  std::uint64_t len = h[1] & 0x7F;
  if (op >= 0x8) {
    if ((op != kClose && op != kPing && op != kPong) || !fin || len > 125) return fail(WsFault::protocol), 0;
  } else if (op == kContinuation ? !open_ : (op != kText && op != kBinary) || open_) {
    // A continuation needs a message under way, and a new text or binary frame needs none; opcodes
    // 3 to 7 are refused too.
    return fail(WsFault::protocol), 0;
  }
  std::size_t size = 2;
  if (len == 126) {
    if (n < 4) return 0;
    len = (std::uint64_t{h[2]} << 8) | h[3];
    if (len < 126) return fail(WsFault::protocol), 0;
    size = 4;
  } else if (len == 127) {
    if (n < 10) return 0;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
    if (len < 0x10000 || (len >> 63) != 0) return fail(WsFault::protocol), 0;
    size = 10;
  }
  if (n < size + 4) return 0;
  // Judged on the announced length, before any payload is stored: with a bound of 100 and 80 bytes
  // held from earlier fragments, 20 more pass and 21 fail. The inner min keeps the subtraction
  // from wrapping.
  if (op < 0x8 && len > max_ - std::min(max_, msg_size_)) return fail(WsFault::too_big), 0;
  std::memcpy(key_.data(), h + size, 4);
  op_ = op;
  fin_ = fin;
  left_ = len;
  key_pos_ = 0;
  in_frame_ = true;
  if (op < 0x8 && op != kContinuation) text_ = op == kText;
  return size + 4;
}

WsFault FrameReader::feed(char* data, std::size_t n, FrameSink& sink, std::size_t& used_out) {
  auto* p = reinterpret_cast<unsigned char*>(data);
  used_out = n;
  while (!closed()) {
    if (!in_frame_) {
      if (n == 0) break;
      std::size_t used;
      if (head_len_ == 0) {
        used = parse_head(p, n);
        if (fault_ != WsFault::none) return fault_;
        if (used == 0) {
          // At most 13 bytes, as a header is never longer than 14, so head_ has room.
          std::memcpy(head_.data(), p, n);  // less than a header: kept for the next read
          head_len_ = static_cast<unsigned char>(n);
          return WsFault::none;
        }
      } else {
        const std::size_t take = std::min(n, head_.size() - head_len_);
        std::memcpy(head_.data() + head_len_, p, take);
        const std::size_t size = parse_head(head_.data(), head_len_ + take);
        if (fault_ != WsFault::none) return fault_;
        if (size == 0) {
          head_len_ = static_cast<unsigned char>(head_len_ + take);
          return WsFault::none;
        }
        // Only the header bytes new in this read are skipped. With 3 kept of a 6-byte header, that
        // is 3; payload copied into head_ beyond them is read again from `p`.
        used = size - head_len_;
        head_len_ = 0;
      }
      p += used;
      n -= used;
    }
    // This may be 0: a frame with an empty payload still has to be delivered or ended, even when
    // the read stops at its header.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
    if (WsFault f = payload(p, take, sink); f != WsFault::none) return fail(f);
    p += take;
    n -= take;
    if (left_ > 0) break;
    if (WsFault f = end_frame(sink); f != WsFault::none) return fail(f);
    if (paused_) {
      paused_ = false;
      // The rest has not been unmasked, so the caller can pass it in again as it is.
      used_out -= n;
      break;
    }
  }
  return fault_;
}

WsFault FrameReader::payload(unsigned char* p, std::size_t take, FrameSink& sink) {
  unmask(p, take, key_, key_pos_);
  if (op_ >= 0x8) {
    control_.append(reinterpret_cast<const char*>(p), take);
    left_ -= take;
    return WsFault::none;
  }
  // The check runs on across fragments, since a character may be split between two frames;
  // complete() is asked only at the message's end.
  if (text_ && !utf8_.feed(p, take)) return WsFault::bad_utf8;
  // The common case, a message in one frame that arrived in one read, is
  // copied once, straight into the text that will be kept.
  if (fin_ && !open_ && msg_.empty() && take == left_) {
    left_ = 0;
    in_frame_ = false;
    if (text_ && !utf8_.complete()) return WsFault::bad_utf8;
    utf8_.reset();
    paused_ = !sink.on_message(text_, std::string(reinterpret_cast<const char*>(p), take));
    return WsFault::none;
  }
  msg_.append(reinterpret_cast<const char*>(p), take);
  msg_size_ += take;
  left_ -= take;
  return WsFault::none;
}

WsFault FrameReader::end_frame(FrameSink& sink) {
  if (!in_frame_) return WsFault::none;  // delivered whole already
  in_frame_ = false;
  if (op_ >= 0x8) {
    // An idle connection keeps no buffer for the next one.
    std::string payload;
    payload.swap(control_);
    const std::string_view body(payload);
    if (op_ == kPing) sink.on_ping(body);
    if (op_ != kClose) return WsFault::none;
    std::uint16_t code = 1005;
    if (body.size() == 1) return WsFault::protocol;
    if (body.size() >= 2) {
      code = static_cast<std::uint16_t>((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]));
      if (!valid_close_code(code)) return WsFault::protocol;
      // A checker of its own, because utf8_ may be midway through a character of a fragmented
      // text.
      Utf8Check reason;
      const auto* r = reinterpret_cast<const unsigned char*>(body.data() + 2);
      if (!reason.feed(r, body.size() - 2) || !reason.complete()) return WsFault::bad_utf8;
    }
    closed_ = true;
    sink.on_close(code, body.size() > 2 ? body.substr(2) : std::string_view());
    return WsFault::none;
  }
  if (!fin_) {
    open_ = true;
    return WsFault::none;
  }
  open_ = false;
  if (text_ && !utf8_.complete()) return WsFault::bad_utf8;
  utf8_.reset();
  std::string whole;
  // Leaves msg_ empty, which the one-frame path in payload() requires, and with the size reset the
  // next message has the full bound again.
  whole.swap(msg_);
  msg_size_ = 0;
  paused_ = !sink.on_message(text_, std::move(whole));
  return WsFault::none;
}

}  // namespace velocrin::relay
