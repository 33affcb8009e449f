#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zorvi::shell {

// Everything on its way to the page keeps its members in the order they were written.
using PageJson = nlohmann::ordered_json;

// The one answer to one call from the page. Copies share the call; the first answer wins and
// later ones are dropped. Answering is safe from any thread: the shell hands the answer to the
// main thread itself.
class Responder {
public:
    using Deliver = std::function<void(Result<PageJson>)>;

    explicit Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

    void resolve(PageJson value) const { answer(std::move(value)); }
    void reject(std::string sentence) const { answer(std::unexpected(Error(std::move(sentence)))); }
    void answer(Result<PageJson> result) const {
        Deliver d;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->done) return;
            state_->done = true;
            d = std::move(state_->deliver);
        }
        d(std::move(result));
    }
    bool answered() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

private:
    struct State {
        explicit State(Deliver d) : deliver(std::move(d)) {}
        // A call dropped without an answer must still settle the page's promise.
        ~State() {
            if (!done && deliver) deliver(std::unexpected(Error("The command ended without an answer")));
        }
        std::mutex mutex;
        bool done = false;
        Deliver deliver;
    };
    std::shared_ptr<State> state_;
};

// A member name that the page's message gave twice inside the argument `arg` (`member` equals
// `arg` when the argument itself was given twice).
struct RepeatedMember {
    std::string arg;
    std::string member;
};

// One named command from the page, as the shell hands it to the dispatcher.
struct CommandCall {
    std::string name;
    nlohmann::json payload;  // normally an object of lower-camel-case arguments
    Responder responder;
    // The first repeated name within each argument; the reader kept only the last value.
    std::vector<RepeatedMember> repeated = {};
};

}  // namespace zorvi::shell
