#pragma once
// Handing on the elements of a JSON list answer one by one as its bytes
// arrive, so that work that weighs each element in turn (a lookup by name,
// api/paging.hpp) never holds more of the answer than the element under
// way, however long the list and however large its other elements.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_client/json_tokens.hpp"
#include "velmora_client/not_a_list.hpp"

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
  // An element the reader of the list cannot take comes here too, for the
  // sink's reading of it to fail where that reader fails: a number or a
  // literal with the byte its grammar stops at, and the element under way
  // when the text ended.
  virtual void element(std::string_view text) = 0;

 protected:
  ~ElementSink() = default;
};

// Splits a JSON text that is a list into its top-level elements as the
// text arrives, piece by piece in any chunking, and hands each to its sink
// whole. Holds the element under way (in one buffer, only once it spans
// pieces) and a few words; strings are passed over in runs
// (`velmora::codec::string_stop`). Whether the text is a list is known at
// its first byte that is not white space. Faults of the list itself (what
// stands between its elements, its end) are `velmora::codec::DecodeError`s
// in the reader's words, at the positions the reader would name; an element
// is the sink's to read, and ends where the reader of the whole list ends
// it (a number where its grammar does, a literal with its word). A text
// that is not a list is held only as far as the reader's words for it
// need (`NotAList`), which it tells once the text has ended.
class ArrayElements {
 public:
  // Tells `sink` that an answer begins.
  explicit ArrayElements(ElementSink& sink);
  ~ArrayElements() = default;
  ArrayElements(const ArrayElements&) = delete;
  ArrayElements& operator=(const ArrayElements&) = delete;

  // Takes the next piece.
  void feed(std::string_view piece);
  // The text has ended: throws when a list did not end, or when its last
  // element broke off.
  void finish();

  // Whether the text is a list (nothing is known before its first byte
  // that is not white space).
  bool is_list() const { return state_ != State::start && state_ != State::other; }

  // Of a text that is not a list, once finished: the words the reader of
  // a list (`velmora::codec::decode` of a `std::vector`) fails with on
  // the whole text, and what tells what came instead
  // (`client::decode_failure_text`): its first 64 bytes, then its first
  // byte that is not white space when that comes later.
  const std::string& fault() const { return fault_; }
  std::string start() const;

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
  // An element that is a number or a literal, lexed as the reader's
  // grammar reads it; none: a string, list or object.
  enum class Scalar : std::uint8_t { none, number, literal };

  // The element under way once it spans pieces: one block, grown in place
  // (`velmora::memory::reallocate`), so that the element's text is held
  // once while it grows and is handed on as it lies.
  class Held {
   public:
    Held() = default;
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void append(std::string_view bytes);
    std::string_view view() const { return {data_, size_}; }
    bool empty() const { return size_ == 0; }
    // Empties it for the next element, keeping a small block.
    void clear();

   private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  // An element starts at the byte `at` of the piece; goes on from it (to
  // where the element or the piece ends); is handed on.
  void start_element(std::string_view piece, std::size_t at);
  std::size_t in_element(std::string_view piece, std::size_t at);
  void end_element(std::string_view text);
  // An element the reader cannot take (`text` holds what of it the reader
  // reads): the sink's reading of it says why.
  [[noreturn]] void reject(std::string_view text);
  // The reader's words at the byte `at` of the piece being fed (`peek`),
  // or at the end of the text.
  [[noreturn]] void fail_at_byte(std::string_view message, std::size_t at) const;
  [[noreturn]] void fail_at_end(std::string_view message) const;

  ElementSink& sink_;
  State state_ = State::start;
  Held held_;
  // Where in the element the lexer is: how many lists and objects are
  // open, in a string's text, just past a backslash there, or in a number
  // or a literal.
  std::size_t depth_ = 0;
  bool string_ = false;
  bool escape_ = false;
  Scalar scalar_ = Scalar::none;
  NumberToken number_;
  LiteralToken literal_;
  // Bytes fed before the current piece; the line being read and the
  // offset where it starts; the element's (or the value's that is not a
  // list) first line and column offset.
  std::size_t offset_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t element_line_ = 1;
  std::size_t element_column_ = 0;
  // A text that is not a list: its first bytes, its first byte that is
  // not white space when past them, what the reader's words need of it,
  // and those words.
  std::array<char, 64> head_{};
  std::size_t head_size_ = 0;
  std::optional<char> first_past_head_;
  std::optional<NotAList> other_;
  std::string fault_;
};

}  // namespace velmora_client::http
