// File: mcp/line_splitter.hpp
//
// LineSplitter: cuts a byte stream into "\n"-ended lines, whatever the sizes
// of the chunks it arrives in. A line longer than the limit is never held
// whole: its bytes are dropped as they come and it is reported once, as too
// long, when its newline arrives (or at the end of input).
//
//   mcp::LineSplitter lines(4 << 20);
//   lines.feed(chunk, [&](mcp::LineSplitter::Event e, std::string_view line) { ... });
//   lines.finish(onLine);   // at end of input: a last line without "\n" counts
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velloran::mcp {

class LineSplitter {
 public:
  enum class Event { Line, TooLong };

  explicit LineSplitter(std::size_t maxLineBytes) : max_(maxLineBytes) {}

  // feed(): hands every line completed by `data` to `on(event, line)`, in
  // order; `line` excludes the "\n" and is empty for TooLong.
  template <class F>
  void feed(std::string_view data, F&& on) {
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::string_view part = data.substr(0, nl);
      if (nl == std::string_view::npos) {
        hold(part);
        return;
      }
      data.remove_prefix(nl + 1);
      if (discarding_) {
        discarding_ = false;
        on(Event::TooLong, std::string_view());
      } else if (pending_.empty()) {
        deliver(part, on);
      } else {
        pending_.append(part);
        deliver(pending_, on);
        release();
      }
    }
  }

  // finish(): the end of input: a last line without a newline still counts.
  template <class F>
  void finish(F&& on) {
    if (discarding_) {
      discarding_ = false;
      on(Event::TooLong, std::string_view());
    } else if (!pending_.empty()) {
      deliver(pending_, on);
    }
    release();
  }

 private:
  template <class F>
  void deliver(std::string_view line, F& on) {
    if (line.size() > max_) {
      on(Event::TooLong, std::string_view());
    } else {
      on(Event::Line, line);
    }
  }

  // hold(): keeps the start of an unfinished line, or starts dropping it
  // once it is longer than any line may be.
  void hold(std::string_view part) {
    if (discarding_) return;
    pending_.append(part);
    if (pending_.size() > max_) {
      discarding_ = true;
      std::string().swap(pending_);
    }
  }

  // release(): forgets the held line; a buffer grown by one huge line is
  // given back rather than kept for the rest of the session.
  void release() {
    pending_.clear();
    if (pending_.capacity() > (1u << 20)) std::string().swap(pending_);
  }

  std::size_t max_;
  std::string pending_;
  bool discarding_ = false;
};

}  // namespace velloran::mcp
