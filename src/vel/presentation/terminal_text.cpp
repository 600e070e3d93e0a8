#include "vel/presentation/terminal_text.hpp"

#include <ostream>

namespace vel::presentation {
namespace {

void caret(unsigned char control, std::string& out) {
  out += '^';
  out += control == 0x7F ? '?' : static_cast<char>(control + 0x40);
}

// A C1 control as its 7-bit form: ESC followed by the byte 0x40 lower.
void caret_c1(unsigned char control, std::string& out) {
  out += "^[";
  out += static_cast<char>(control - 0x40);
}

}  // namespace

void TerminalText::put(unsigned char byte, std::string& out) {
  if (held_c2_) {
    held_c2_ = false;
    if (byte >= 0x80 && byte <= 0x9F) {
      caret_c1(byte, out);
      return;
    }
    out += '\xC2';
    if (byte >= 0xA0 && byte <= 0xBF) {
      out += static_cast<char>(byte);
      return;
    }
  }
  if (continuation_ > 0) {
    if (byte >= 0x80 && byte <= 0xBF) {
      --continuation_;
      out += static_cast<char>(byte);
      return;
    }
    continuation_ = 0;  // a broken character: this byte starts afresh
  }
  if (byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7F)) {
    out += static_cast<char>(byte);
  } else if (byte < 0x20 || byte == 0x7F) {
    caret(byte, out);
  } else if (byte == 0xC2) {
    held_c2_ = true;
  } else if (byte <= 0x9F) {
    // A stray byte that a terminal in an 8-bit mode takes for a C1 control.
    caret_c1(byte, out);
  } else {
    if (byte >= 0xC3 && byte <= 0xDF) continuation_ = 1;
    if (byte >= 0xE0 && byte <= 0xEF) continuation_ = 2;
    if (byte >= 0xF0 && byte <= 0xF4) continuation_ = 3;
    out += static_cast<char>(byte);
  }
}

std::string TerminalText::filter(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (char c : piece) put(static_cast<unsigned char>(c), out);
  return out;
}

std::string TerminalText::finish() {
  continuation_ = 0;
  if (!held_c2_) return {};
  held_c2_ = false;
  return "\xC2";
}

// Writes through to the target's buffer at once (it buffers, and streams
// tied to the target flush it), keeping nothing but a held lead byte.
class TerminalStream::Buf : public std::streambuf {
 public:
  explicit Buf(std::streambuf* target) : target_(target) {}

  // Writes out a held lead byte at the end of all output.
  void finish() {
    const std::string rest = text_.finish();
    if (!rest.empty()) target_->sputn(rest.data(), static_cast<std::streamsize>(rest.size()));
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::string safe = text_.filter(std::string_view(s, static_cast<std::size_t>(n)));
    const auto size = static_cast<std::streamsize>(safe.size());
    return target_->sputn(safe.data(), size) == size ? n : 0;
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  TerminalText text_;
};

TerminalStream::TerminalStream(std::ostream& target, bool terminal) : target_(target) {
  if (!terminal) return;
  buf_ = std::make_unique<Buf>(target.rdbuf());
  safe_ = std::make_unique<std::ostream>(buf_.get());
  safe_->flags(target.flags());
  safe_->tie(target.tie());
}

TerminalStream::~TerminalStream() {
  if (!safe_) return;
  buf_->finish();
  safe_->flush();
}

}  // namespace vel::presentation
