#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "link/link.hpp"
#include "support/eventually.hpp"

namespace zorvi::link {

inline void PrintTo(const LinkEvent& e, std::ostream* os) {
    if (auto* f = std::get_if<Frame>(&e)) {
        *os << "Frame[" << f->bytes.size() << "]{";
        for (std::size_t i = 0; i < f->bytes.size() && i < 16; ++i) *os << (i ? " " : "") << int(f->bytes[i]);
        *os << (f->bytes.size() > 16 ? " ...}" : "}");
    } else if (auto* l = std::get_if<Line>(&e)) {
        *os << "Line{\"" << l->text << "\"}";
    } else {
        auto& c = std::get<Closed>(e);
        *os << "Closed{" << (c.reason ? "\"" + *c.reason + "\"" : std::string("none")) << "}";
    }
}

// The next incoming item, or none when `limit` passes first.
inline std::optional<LinkEvent> next_event(Receiver<LinkEvent>& in, std::chrono::milliseconds limit) {
    return in.receive_until(std::chrono::steady_clock::now() + limit);
}

// Skips console lines and frames until a Closed arrives; none on the limit.
inline std::optional<Closed> wait_closed(Receiver<LinkEvent>& in, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto e = in.receive_until(deadline))
        if (auto* c = std::get_if<Closed>(&*e)) return *c;
    return std::nullopt;
}

// Drops the link the way its owner would and waits for the reader's last item, so that no task of
// the link is still running when the test process exits.
inline void finish(Link& link) {
    auto incoming = std::move(link.incoming);
    link = Link{};
    wait_closed(incoming, test_support::hang_limit);
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace zorvi::link
