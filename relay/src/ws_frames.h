// The frames a WebSocket client sends, read from whatever bytes arrived:
// masking, fragments with control frames between them, close codes, UTF-8
// of text, the message size bound. Knows nothing of sockets, so a test or a
// fuzz target feeds it bytes directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velocrin::relay {

// What ends a connection, with the close code it gets.
enum class WsFault : std::uint16_t { none = 0, protocol = 1002, too_big = 1009, bad_utf8 = 1007 };

// UTF-8 checked as it arrives, piece by piece: a sequence may be split
// between pieces, but a byte that no valid text can hold fails at once.
class Utf8Check {
 public:
  bool feed(const unsigned char* p, std::size_t n);
  // No sequence is left open.
  bool complete() const { return need_ == 0; }
  void reset() { need_ = 0; }

 private:
  unsigned char need_ = 0;  // continuation bytes still due
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // range of the next one
};

// Where a reader's results go.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // A whole message; `text` is UTF-8 when `is_text`. False asks the reader
  // to stop after it for now.
  virtual bool on_message(bool is_text, std::string text) = 0;
  virtual void on_ping(std::string_view payload) = 0;
  // `code` is 1005 when the frame carried none.
  virtual void on_close(std::uint16_t code, std::string_view reason) = 0;
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message) : max_(max_message) {}

  // Reads `n` bytes (unmasked in place), handing every frame they finish to
  // `sink`; `used` says how many were read, fewer when the sink asked to
  // stop: the rest, untouched, is for the next call. After a fault or a
  // close frame the reader takes nothing more.
  WsFault feed(char* data, std::size_t n, FrameSink& sink, std::size_t& used);

  // Part of a frame or message has arrived, not all of it.
  bool mid_message() const { return head_len_ > 0 || in_frame_ || open_; }
  // What the message being received holds.
  std::size_t holding() const { return mid_message() ? msg_.capacity() : 0; }
  bool closed() const { return closed_ || fault_ != WsFault::none; }

 private:
  // Parses a frame header from `h`: its size, 0 while incomplete, or a
  // fault in fault_.
  std::size_t parse_head(const unsigned char* h, std::size_t n);
  WsFault payload(unsigned char* p, std::size_t take, FrameSink& sink);
  WsFault end_frame(FrameSink& sink);
  WsFault fail(WsFault f) { return fault_ = f; }

  std::size_t max_;
  std::string msg_;  // the message being received, unmasked; grows only with what arrived
  std::uint64_t left_ = 0;  // payload bytes of the current frame still to come
  std::size_t msg_size_ = 0;
  std::array<unsigned char, 4> key_{};
  std::array<unsigned char, 14> head_{};  // a header split between reads
  std::string control_;  // a control frame's payload, at most 125 bytes
  unsigned char head_len_ = 0;
  unsigned char key_pos_ = 0;
  unsigned char op_ = 0;
  bool fin_ = false;
  bool in_frame_ = false;
  bool open_ = false;  // a fragmented message is under way
  bool text_ = false;  // of the message under way
  bool closed_ = false;
  bool paused_ = false;  // the sink asked to stop
  WsFault fault_ = WsFault::none;
  Utf8Check utf8_;
};

}  // namespace velocrin::relay
