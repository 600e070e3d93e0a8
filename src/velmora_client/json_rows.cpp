#include "velmora_client/json_rows.hpp"

#include <algorithm>

#include "common/json_reader.hpp"
#include "common/json_scan.hpp"

namespace velmora_client::http {
namespace {

// The longest name kept of a list: the tracker's keys are a word or two.
constexpr std::size_t kNameBytes = 64;
// The nesting most tracker answers stay within.
constexpr std::size_t kUsualDepth = 8;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A byte that ends a number or a literal.
bool ends_scalar(char c) {
  return is_space(c) || c == ',' || c == ']' || c == '}';
}

}  // namespace

void AnswerClip::heard(const ListCut& list) {
  if (list.inner) {
    ++inner_lists_cut;
  } else {
    ++lists_cut;
  }
  auto same = std::find_if(lists.begin(), lists.end(), [&](const ListCut& known) {
    return known.inner == list.inner && known.name == list.name;
  });
  if (same == lists.end()) {
    if (lists.size() < kNamedListCuts) {
      lists.push_back(list);
      return;
    }
    same = lists.end() - 1;
  }
  same->lists += list.lists;
  same->kept += list.kept;
  same->seen += list.seen;
  same->all_seen = same->all_seen && list.all_seen;
}

void AnswerClip::paged_list_ended(std::string_view name, std::size_t before) {
  auto same = std::find_if(lists.begin(), lists.end(),
                           [&](const ListCut& known) { return !known.inner && known.name == name; });
  if (same == lists.end()) return;
  same->kept += before;
  same->seen += before;
  same->all_seen = false;
}

RowCutter::RowCutter(std::string_view name) : name_(name.substr(0, kNameBytes)) {
  // Room for the nesting of an ordinary answer at once, rather than frames
  // moved to a larger block at each new depth.
  frames_.reserve(kUsualDepth);
}

bool RowCutter::drops_row(const Frame& list, const AnswerClip& clip, std::size_t work_kept,
                          std::size_t answer_kept) const {
  const std::size_t bound = list.outer ? clip.list_bytes : clip.list_bytes + clip.rows_after;
  if (work_kept < bound) return false;
  // An answer that comes after the bound keeps its first rows, while all
  // such rows together stay within their own bound.
  return answer_kept >= clip.answer_row_bytes || work_kept >= clip.list_bytes + 2 * clip.rows_after;
}

void RowCutter::open(bool array) {
  if (untracked_ > 0 || frames_.size() >= velmora::codec::kMaxNesting) {
    ++untracked_;
    return;
  }
  Frame frame;
  frame.array = array;
  frame.outer = frames_.empty() || (!frames_.back().array && frames_.back().outer);
  frame.expect_key = !array;
  if (array) {
    if (frames_.empty()) {
      frame.name = name_;
    } else if (!frames_.back().array) {
      frame.name = last_key_;
    }
  }
  frames_.push_back(std::move(frame));
}

void RowCutter::close(AnswerClip& clip) {
  if (untracked_ > 0) {
    --untracked_;
    return;
  }
  if (frames_.empty()) return;  // not JSON: the reader says so
  Frame& frame = frames_.back();
  if (frame.array && frame.cut)
    clip.heard(ListCut{frame.name, !frame.outer, 1, frame.kept, frame.seen, true});
  frames_.pop_back();
}

void RowCutter::feed(std::string_view piece, std::string& out, AnswerClip& clip) {
  struct Appending final : Sink {
    std::string& out;
    const AnswerClip& clip;
    std::size_t had;
    Appending(std::string& o, const AnswerClip& c) : out(o), clip(c), had(o.size()) {}
    void take(std::string_view bytes, std::size_t) override { out.append(bytes); }
    std::size_t kept() const override { return clip.kept + (out.size() - had); }
  };
  Appending sink(out, clip);
  feed(piece, clip, sink);
}

void RowCutter::feed(std::string_view piece, AnswerClip& clip, Sink& sink) {
  if (!started_) {
    work_kept_before_ = sink.kept();
    started_ = true;
  }
  const std::size_t n = piece.size();
  // Bytes kept are given in runs, from `run` up to a byte left out or a
  // row that starts (what was kept before it must be known).
  std::size_t run = 0;
  auto copy_to = [&](std::size_t end) {
    if (end > run) sink.take(piece.substr(run, end - run), run);
    run = end;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = piece[i];
    if (dropping_) {
      // Within a row left out: only its end matters.
      if (drop_lex_ == Lex::escape) {
        drop_lex_ = Lex::string;
        continue;
      }
      if (drop_lex_ == Lex::string) {
        const std::size_t end = velmora::codec::string_stop(piece, i);
        if (end == std::string_view::npos) break;
        i = end;
        if (piece[i] == '\\') {
          drop_lex_ = Lex::escape;
          continue;
        }
        drop_lex_ = Lex::between;
        if (drop_depth_ == 0) {
          dropping_ = false;
          run = i + 1;
        }
        continue;
      }
      if (drop_lex_ == Lex::scalar) {
        if (!ends_scalar(c)) continue;
        // The byte after a number or a literal is the list's own.
        dropping_ = false;
        drop_lex_ = Lex::between;
        run = i;
      } else {
        const std::size_t end = piece.find_first_of("\"[]{}", i);
        if (end == std::string_view::npos) break;
        i = end;
        const char d = piece[i];
        if (d == '"') {
          drop_lex_ = Lex::string;
        } else if (d == '[' || d == '{') {
          ++drop_depth_;
        } else if (--drop_depth_ == 0) {
          dropping_ = false;
          run = i + 1;
        }
        continue;
      }
    }

    if (lex_ == Lex::escape) {
      lex_ = Lex::string;
      if (key_ && last_key_.size() < kNameBytes) last_key_ += c;
      continue;
    }
    if (lex_ == Lex::string) {
      const std::size_t end = velmora::codec::string_stop(piece, i);
      const std::size_t stop = end == std::string_view::npos ? n : end;
      if (key_ && last_key_.size() < kNameBytes)
        last_key_.append(piece.substr(i, std::min(stop - i, kNameBytes - last_key_.size())));
      if (end == std::string_view::npos) break;
      i = end;
      if (piece[i] == '\\') {
        lex_ = Lex::escape;
        if (key_ && last_key_.size() < kNameBytes) last_key_ += '\\';
      } else {
        lex_ = Lex::between;
        key_ = false;
      }
      continue;
    }
    if (lex_ == Lex::scalar) {
      if (!ends_scalar(c)) continue;
      lex_ = Lex::between;
    }

    Frame* top = frames_.empty() || untracked_ > 0 ? nullptr : &frames_.back();
    if (is_space(c)) {
      // Space between a comma left waiting and its row goes with the comma.
      if (pending_comma_) {
        copy_to(i);
        run = i + 1;
      }
      continue;
    }
    if (c == ',') {
      if (top != nullptr && top->array) {
        // A comma waits for its row: it goes where the row goes.
        copy_to(i);
        run = i + 1;
        pending_comma_ = true;
      } else if (top != nullptr) {
        top->expect_key = true;
      }
      continue;
    }
    if (c == ':') continue;
    if (c == ']' || c == '}') {
      pending_comma_ = false;
      close(clip);
      continue;
    }
    if (top != nullptr && !top->array && top->expect_key && c == '"') {
      top->expect_key = false;
      lex_ = Lex::string;
      key_ = true;
      last_key_.clear();
      continue;
    }
    // A value starts: a row of the list it is in.
    if (top != nullptr && top->array) {
      ++top->seen;
      copy_to(i);
      const std::size_t work_kept = sink.kept();
      if (drops_row(*top, clip, work_kept, work_kept - work_kept_before_)) {
        top->cut = true;
        ++clip.rows_dropped;
        pending_comma_ = false;
        dropping_ = true;
        drop_depth_ = 0;
        if (c == '"') {
          drop_lex_ = Lex::string;
        } else if (c == '[' || c == '{') {
          drop_depth_ = 1;
          drop_lex_ = Lex::between;
        } else {
          drop_lex_ = Lex::scalar;
        }
        continue;
      }
      ++top->kept;
      if (pending_comma_) {
        sink.take(",", std::string_view::npos);
        pending_comma_ = false;
      }
    }
    clip.kept += clip.value_bytes;
    if (c == '[' || c == '{') {
      open(c == '[');
    } else if (c == '"') {
      lex_ = Lex::string;
      key_ = false;
    } else {
      lex_ = Lex::scalar;
    }
  }
  if (!dropping_) copy_to(n);
}

}  // namespace velmora_client::http
