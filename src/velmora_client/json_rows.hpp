#pragma once
// Ending the lists of a JSON answer at a row as it arrives, so that work
// that must answer within a bound never holds an answer of any number of
// rows whole: an issue with thousands of fields, a page of thousands of
// issues; and the bounds of such work with what its answers lost
// (`AnswerClip`, `ListCut`), which each request that carries them
// (http.hpp) fills in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_cut.hpp"

namespace velmora_client::http {

// A list of the answers to one piece of work that lost rows as they
// arrived (see `AnswerClip`), or all such lists of one name together.
struct ListCut {
  // The key the list stands under in its answer; a list that is the
  // answer itself takes the last segment of the request's path
  // ("comments" for /api/issues/X/comments).
  std::string name;
  // A list inside a row of another list (cut past `AnswerClip::rows_after`).
  bool inner = false;
  std::size_t lists = 0;  // lists of that name cut
  std::size_t kept = 0;   // rows they kept
  std::size_t seen = 0;   // rows they held, each counted as it went by
  // Whether `seen` is every row the lists hold: not for a list read page
  // by page, whose pages after the cut were never asked for.
  bool all_seen = true;
};

// The answers to work that must answer within a bound (a tool call of the
// MCP server), cut as they arrive. A request that carries one counts its
// answer's bytes, what it kept, and its texts and rows cut into it:
// - its answers are taken whole up to `uncut_bytes` received together;
//   past them, each string keeps its first `kept_bytes` (`StringClipper`),
//   and each string cut is recorded in `texts` with what it lost;
// - what is kept counts its bytes, and `value_bytes` more for each value
//   (a text, a number, a record, a list): about what reading a value into
//   a record and writing it into a tree take beyond its text, so that a
//   list of many short rows ends as early as its memory says;
// - once `list_bytes` are kept, a list takes no new row (`RowCutter`): a
//   list of the answer itself, or of its record (an issue's
//   `customFields`); a row under way ends whole, and the lists inside it
//   take no new row either once `rows_after` more were kept;
// - an answer that comes after keeps the rows of its first
//   `answer_row_bytes`, while all of them together keep less than
//   another `rows_after` (a sprint list read for each issue of a search);
// - a list read page by page ends with the page that lost rows
//   (api/paging.hpp).
struct AnswerClip {
  std::size_t uncut_bytes = 0;
  std::size_t kept_bytes = 0;
  std::size_t list_bytes = 0;
  std::size_t rows_after = 0;
  std::size_t answer_row_bytes = 0;
  std::size_t value_bytes = 0;
  std::size_t received = 0;
  std::size_t kept = 0;
  std::size_t cut = 0;
  // Lists cut, those inside rows apart, and rows they left out.
  std::size_t lists_cut = 0;
  velmora::text::CutTexts texts;
  std::size_t inner_lists_cut = 0;
  std::size_t rows_dropped = 0;
  // The lists cut, by name (at most kNamedListCuts names; the others
  // count under the last).
  std::vector<ListCut> lists;
  // The name the last answer gives a list that is the answer itself.
  std::string answer_name;

  static constexpr std::size_t kNamedListCuts = 16;
  // Counts a list cut as it ends.
  void heard(const ListCut& list);
  // A list read page by page ended with a page that lost rows: the list
  // `name` keeps `before` rows of its earlier pages too, and its rows
  // after the page were never asked for.
  void paged_list_ended(std::string_view name, std::size_t before);
};

// Passes on one answer's JSON text as it arrives, piece by piece in any
// chunking, leaving out the array elements (rows) that the work's bounds
// (`AnswerClip`) say it has no room for: once the work has kept
// `list_bytes`, an outer list (one inside no other list: the answer
// itself, or a member of its record) takes no new row; once it has kept
// `rows_after` more, no list takes a new row. An answer that comes after
// keeps the rows of its first `answer_row_bytes` while the work has kept
// less than another `rows_after`. A row is left out whole, with its comma;
// what is kept stays valid JSON (each list ends with its last row kept)
// and is the answer's bytes in their order, less the rows left out and
// the white space after each comma of a list. Each list that lost rows is
// told to the clip as it ends (`AnswerClip::heard`), with the rows it kept
// and those that went by. Holds a few words for each level of nesting up to the
// reader's own cap (`velmora::codec::kMaxNesting`); past it nothing is
// left out, and the reader refuses the answer anyway.
class RowCutter {
 public:
  // `name` names a list that is the answer itself (see `ListCut::name`).
  explicit RowCutter(std::string_view name);

  // Where the bytes kept go (the clipper of long texts, then the body).
  class Sink {
   public:
    // Takes kept bytes that start `at` in the piece fed, in order; a comma
    // the cutter puts back has no place in it (`at` is npos).
    virtual void take(std::string_view bytes, std::size_t at) = 0;
    // What the work has kept, all bytes taken so far among them.
    virtual std::size_t kept() const = 0;

   protected:
    ~Sink() = default;
  };

  // Gives what is kept of `piece` to `sink`, judged against `clip`'s
  // bounds and what `sink` says was kept when each row starts. Adds
  // `clip.value_bytes` to `clip.kept` for each value kept (the bytes are
  // the caller's to add), and counts the rows left out in
  // `clip.rows_dropped`.
  void feed(std::string_view piece, AnswerClip& clip, Sink& sink);
  // The same, appending to `out`: `clip.kept` is what the work kept before
  // this piece, and the caller adds the piece's bytes kept to it.
  void feed(std::string_view piece, std::string& out, AnswerClip& clip);

 private:
  struct Frame {
    bool array = false;
    // Arrays: inside no other array. Objects: the next string is a key.
    bool outer = false;
    bool expect_key = false;
    bool cut = false;
    std::size_t kept = 0;
    std::size_t seen = 0;
    std::string name;
  };

  // Where the text is: between values, in a string (a key or a value), in
  // a number or a literal; and within a row left out.
  enum class Lex : std::uint8_t { between, string, escape, scalar };

  // Whether a row of `list` starting now is left out, with what the work
  // and this answer have kept.
  bool drops_row(const Frame& list, const AnswerClip& clip, std::size_t work_kept,
                 std::size_t answer_kept) const;
  void open(bool array);
  void close(AnswerClip& clip);

  std::string name_;
  std::vector<Frame> frames_;
  std::size_t untracked_ = 0;  // levels past the cap
  Lex lex_ = Lex::between;
  bool key_ = false;  // the string under way is a key
  std::string last_key_;
  bool pending_comma_ = false;
  // A row being left out: its nesting, and where its text is.
  bool dropping_ = false;
  std::size_t drop_depth_ = 0;
  Lex drop_lex_ = Lex::between;
  // What the work had kept when this answer started.
  std::size_t work_kept_before_ = 0;
  bool started_ = false;
};

}  // namespace velmora_client::http
