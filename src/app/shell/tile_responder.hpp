#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zorvi::shell {

// An answer to a request of a custom URL scheme.
struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Answers one scheme request exactly once, from any thread; the shell finishes the request on
// the main thread.
class SchemeResponder {
public:
    using Deliver = std::function<void(SchemeResponse)>;

    explicit SchemeResponder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

    void respond(SchemeResponse response) const {
        Deliver d;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->done) return;
            state_->done = true;
            d = std::move(state_->deliver);
        }
        d(std::move(response));
    }

private:
    struct State {
        explicit State(Deliver d) : deliver(std::move(d)) {}
        ~State() {
            if (!done && deliver) deliver(SchemeResponse{500, "text/plain; charset=utf-8", {}, "No answer"});
        }
        std::mutex mutex;
        bool done = false;
        Deliver deliver;
    };
    std::shared_ptr<State> state_;
};

}  // namespace zorvi::shell
