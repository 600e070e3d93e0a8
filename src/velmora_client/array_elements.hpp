#pragma once
// Handing on the elements of a JSON list answer one by one as its bytes
// arrive, so that work that weighs each element in turn (a lookup by name,
// api/paging.hpp) never holds more of the answer than the element under
// way, however long the list and however large its other elements.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_client::http {

// Where the elements of a list answer go (`Request::elements`).
class ElementSink {
 public:
  // An answer starts: elements handed on before came from an answer that
  // broke off, and its request is being sent again.
  virtual void begin() = 0;
  // One element's text, without the white space around it; valid during
  // the call only. A `velmora::codec::DecodeError` it throws speaks of
  // positions in `text`; it leaves `ArrayElements::feed` speaking of the
  // same places in the whole answer, as a reader of the whole answer would.
  virtual void element(std::string_view text) = 0;

 protected:
  ~ElementSink() = default;
};

// Splits a JSON text that is a list into its top-level elements as the
// text arrives, piece by piece in any chunking, and hands each to its sink
// whole. Holds the element under way and a few words; strings are passed
// over in runs (`velmora::codec::string_stop`). Whether the text is a list
// is known at its first byte that is not white space: a text that is not
// one is kept whole for the caller, who reports it as the reader of a list
// does. Faults of the list itself (what stands between its elements, its
// end) are `velmora::codec::DecodeError`s in the reader's words, at the
// positions the reader would name; an element is the sink's to read.
class ArrayElements {
 public:
  // Tells `sink` that an answer begins.
  explicit ArrayElements(ElementSink& sink);

  // Takes the next piece. Until the text is known to be a list, and from
  // then on when it is not, the piece is appended to `kept`; once it is
  // one, `kept` is emptied and takes nothing more.
  void feed(std::string_view piece, std::string& kept);
  // The text has ended: throws when a list did not end, or when its last
  // element broke off.
  void finish();

  // Whether the text is a list (nothing is known before its first byte
  // that is not white space).
  bool is_list() const { return state_ != State::start && state_ != State::other; }

 private:
  enum class State : std::uint8_t {
    start,    // white space before the text
    other,    // a text that is not a list
    first,    // after `[`
    next,     // after a comma between elements
    element,  // in an element
    after,    // after an element
    done,     // after `]`
  };

  // An element starts at the byte `at` of the piece; goes on from it (to
  // where the element or the piece ends); is handed on.
  void start_element(std::string_view piece, std::size_t at);
  std::size_t in_element(std::string_view piece, std::size_t at);
  void end_element(std::string_view text);
  // Keeps bytes of the element under way; the element as one text.
  void keep(std::string_view bytes);
  std::string_view joined();
  // The reader's words at the byte `at` of the piece being fed (`peek`),
  // or at the end of the text.
  [[noreturn]] void fail_at_byte(std::string_view message, std::size_t at) const;
  [[noreturn]] void fail_at_end(std::string_view message) const;

  ElementSink& sink_;
  State state_ = State::start;
  // The element under way, once it spans pieces; where in it the lexer
  // is: how many lists and objects are open, in a string's text, just
  // past a backslash there, in a number or a literal.
  std::vector<std::string> blocks_;
  std::size_t element_bytes_ = 0;
  std::size_t depth_ = 0;
  bool string_ = false;
  bool escape_ = false;
  bool scalar_ = false;
  // Bytes fed before the current piece; the line being read (counted at
  // the line feeds between strings, the only ones a list's text may hold)
  // and the offset where it starts; the element's first line and column
  // offset.
  std::size_t offset_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t element_line_ = 1;
  std::size_t element_column_ = 0;
};

}  // namespace velmora_client::http
