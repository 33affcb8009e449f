#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zorvi::script {

// One line of a command line's output: shown with level "did", or "warn" when `warn` is set.
struct OutputLine {
    bool warn = false;
    std::string text;
};

// Takes each output line synchronously, in the order the lines arise.
using OutputSink = std::function<void(OutputLine)>;

inline void did_line(const OutputSink& sink, std::string_view text) {
    if (sink) sink(OutputLine{false, std::string(text)});
}

inline void warn_line(const OutputSink& sink, std::string_view text) {
    if (sink) sink(OutputLine{true, std::string(text)});
}

}  // namespace zorvi::script
