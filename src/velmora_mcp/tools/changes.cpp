/*
 * Keeps, under one mutex, the notes a tool call makes, and counts for each note how many change
 * requests went with it and how the tracker answered them. note and note_coming add notes.
 * mark_sent and then answered follow each request in that order. standing sorts the notes into
 * made and maybe.
 */
#include "velmora_mcp/tools/changes.hpp"

namespace velmora_mcp::tools {

ChangeAnswer change_answer(int status) noexcept {
  // Statuses outside the three ranges, such as 1xx or 3xx, fall through to answered.
  if (status == 0) return ChangeAnswer::none;
  if (status >= 200 && status <= 299) return ChangeAnswer::success;
  if (status >= 400 && status <= 499) return ChangeAnswer::refused;
  if (status >= 500 && status <= 599) return ChangeAnswer::failed;
  return ChangeAnswer::answered;
}

void Changes::add(std::string what) {
  // A request has gone out since the last note: this one starts a new
  // change.
  if (!notes_.empty() && notes_.back().requests != 0) change_start_ = notes_.size();
  notes_.push_back(Note{std::move(what)});
}

void Changes::note(std::string what) {
  std::lock_guard lock(mutex_);
  if (coming_) {
    // Renames the coming note in place, keeping its request and answer counts.
    notes_[*coming_].what = std::move(what);
    coming_.reset();
    return;
  }
  add(std::move(what));
}

void Changes::note_coming(std::string what) {
  std::lock_guard lock(mutex_);
  // One still coming stays named as it is.
  coming_.reset();
  add(std::move(what));
  // Remembers where the new note sits, so that the next note renames it.
  coming_ = notes_.size() - 1;
}

void Changes::mark_sent() noexcept {
  std::lock_guard lock(mutex_);
  ++requests_;
  // Clears what the previous request's answer left, so that answered and failed_with act on this
  // request only.
  last_status_ = 0;
  last_answered_ = false;
  tracker_text_.reset();
  last_start_ = change_start_;
  last_end_ = notes_.size();
  for (std::size_t i = last_start_; i < last_end_; ++i) ++notes_[i].requests;
}

void Changes::answered(int status) noexcept {
  std::lock_guard lock(mutex_);
  // A second answer for the same request, or an answer when none was sent, changes nothing.
  if (requests_ == 0 || last_answered_) return;
  last_answered_ = true;
  last_status_ = status;
  const ChangeAnswer answer = change_answer(status);
  if (answer == ChangeAnswer::refused) ++refused_;
  for (std::size_t i = last_start_; i < last_end_; ++i) {
    if (answer == ChangeAnswer::success) notes_[i].succeeded = true;
    if (answer == ChangeAnswer::refused) ++notes_[i].refused;
  }
}

void Changes::failed_with(int status, std::string text) {
  std::lock_guard lock(mutex_);
  // An error whose status differs from the last answer is dropped.
  if (requests_ != 0 && status == last_status_) tracker_text_ = std::move(text);
}

std::vector<std::string> Changes::noted() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> all;
  for (const auto& note : notes_) all.push_back(note.what);
  return all;
}

std::vector<std::string> Changes::sent() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> all;
  for (const auto& note : notes_) {
    if (note.requests != 0) all.push_back(note.what);
  }
  return all;
}

Changes::Standing Changes::standing() const {
  std::lock_guard lock(mutex_);
  Standing standing;
  standing.requests = requests_;
  standing.last_status = last_status_;
  standing.last = change_answer(last_status_);
  standing.all_refused = requests_ != 0 && refused_ == requests_;
  standing.tracker_text = tracker_text_;
  for (const auto& note : notes_) {
    if (note.succeeded) {
      standing.made.push_back(note.what);
    } else if (note.refused < note.requests) {
      standing.maybe.push_back(note.what);
    }
  }
  return standing;
}

}  // namespace velmora_mcp::tools
