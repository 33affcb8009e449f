/*
 * Stands in for a radio session without any connection, so code that takes a `radio::Session` can
 * run in a test. Outgoing bytes collect in a locked queue that the test reads back, while incoming
 * messages are published on `from_radio` and reach each subscriber through its own reader. The
 * remaining answers are fixed or come from `state`.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "radio/radio.hpp"
#include "session/broadcast.hpp"

namespace zorvi::test_support {

// A session stand-in with harmless answers: queued ToRadio bytes are kept, requests fail as a
// closed connection would, and the state is whatever the test puts in `state`. Tests override
// what they need.
class FakeSession : public radio::Session {
public:
    FakeSession() = default;
    explicit FakeSession(link::Outgoing out) : out_(std::move(out)) {}

    link::Outgoing frames() const override { return out_; }
    bool shut_down() override {
        // `exchange` returns the old value, so even with calls from several threads just one gets
        // true and is counted.
        if (fired_.exchange(true)) return false;
        ++shutdowns_;
        return true;
    }
    int shutdowns() const { return shutdowns_; }

    Status queue_to_radio(link::Bytes to_radio) override {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(to_radio));
        return {};
    }
    // Returns a copy made under the lock, so the caller can inspect it while other threads keep
    // queueing.
    std::vector<link::Bytes> queued() const {
        std::lock_guard lock(mutex_);
        return queued_;
    }

    asio::awaitable<Result<meshtastic::MeshPacket>> request(link::Bytes, std::uint32_t, std::uint32_t, std::uint32_t,
                                                            std::chrono::milliseconds) override {
        co_return fail("The connection closed while waiting for an answer");
    }
    asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket, std::chrono::milliseconds, bool) override {
        // Succeeds at once, without waiting or recording the packet.
        co_return Status{};
    }

    asio::awaitable<std::uint32_t> hop_limit() override { co_return 3; }
    asio::awaitable<std::optional<std::uint32_t>> my_node_num() override {
        // Stays empty until the test fills in `my_info`.
        std::optional<std::uint32_t> num;
        if (state.my_info) num = state.my_info->my_node_num;
        co_return num;
    }
    asio::awaitable<radio::RadioState> snapshot() override { co_return state; }
    std::optional<std::string> tcp_host() const override { return std::nullopt; }

    // What subscribers of the FromRadio feed receive; end() closes it as a lost link would.
    session::Broadcast<meshtastic::FromRadio> from_radio{256};
    std::unique_ptr<radio::FromRadioFeed> subscribe_from_radio() override {
        // Translates the broadcast's items into the radio feed's types: a message is moved
        // through, a gap keeps its count, and anything else reads as closed.
        struct Feed final : radio::FromRadioFeed {
            explicit Feed(session::Broadcast<meshtastic::FromRadio>::Reader r) : reader(std::move(r)) {}
            asio::awaitable<radio::FeedItem> receive() override {
                auto item = co_await reader.receive();
                if (auto* m = std::get_if<meshtastic::FromRadio>(&item)) co_return radio::FeedItem(std::move(*m));
                if (auto* missed = std::get_if<session::Missed>(&item))
                    co_return radio::FeedItem(radio::FeedMissed{missed->count});
                co_return radio::FeedItem(radio::FeedClosed{});
            }
            session::Broadcast<meshtastic::FromRadio>::Reader reader;
        };
        return std::make_unique<Feed>(from_radio.subscribe());
    }

    // Read without a lock, so change it only while no other thread can be running `my_node_num` or
    // `snapshot`.
    radio::RadioState state;

private:
    link::Outgoing out_;
    std::atomic<bool> fired_{false};
    std::atomic<int> shutdowns_{0};
    mutable std::mutex mutex_;
    std::vector<link::Bytes> queued_;
};

}  // namespace zorvi::test_support
