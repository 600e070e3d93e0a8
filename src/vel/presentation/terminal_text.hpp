#pragma once
// Text bound for a terminal. Summaries, comments and error bodies come from
// the tracker, and a control sequence in them would act on the user's
// terminal (retitle it, recolour it, move the cursor, rewrite what was
// printed) instead of being seen. Before such text reaches a terminal every
// control character but line feed and tab is replaced by a visible form.
//
// The visible form is caret notation, as `cat -v` and gh show it: ESC is
// "^[", BEL "^G", CR "^M", DEL "^?". A C1 control (U+0080..U+009F) is shown
// as its 7-bit equivalent, so CSI (U+009B) reads "^[[". Caret notation keeps
// the output ASCII and tells the reader which character was there, where a
// replacement character would only say that something was.
//
// Pipes and files get the bytes unchanged: scripts read what the tracker
// holds. JSON output never carries a raw control character (the JSON writer
// escapes them) and passes through unchanged.

#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

namespace vel::presentation {

// Replaces control characters in a stream of UTF-8 text given in pieces: a
// piece may end inside a character.
class TerminalText {
 public:
  // The safe form of `piece`, continuing the text given so far.
  std::string filter(std::string_view piece);
  // What is still held back at the end of the text (the lead byte of a
  // character that never got its second byte).
  std::string finish();

 private:
  void put(unsigned char byte, std::string& out);
  bool held_c2_ = false;  // 0xC2 seen: the next byte may make a C1 control
  int continuation_ = 0;  // continuation bytes expected after a lead byte
};

// The stream the commands write to: `target` itself, or, when `terminal` is
// true, a stream that writes through to `target` with control characters
// replaced (flags and tie copied from `target`).
class TerminalStream {
 public:
  TerminalStream(std::ostream& target, bool terminal);
  ~TerminalStream();
  TerminalStream(const TerminalStream&) = delete;
  TerminalStream& operator=(const TerminalStream&) = delete;

  std::ostream& stream() { return safe_ ? *safe_ : target_; }

 private:
  class Buf;
  std::ostream& target_;
  std::unique_ptr<Buf> buf_;
  std::unique_ptr<std::ostream> safe_;
};

}  // namespace vel::presentation
