#pragma once

// The codec's result types. GCC builds use std::expected; the clang build that hosts the fuzz
// targets (whose standard library offers no std::expected to clang 14) gets a small stand-in with
// the same members the codec and its callers use.

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace zorvi::meshtastic {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace zorvi::meshtastic

#else
#include <cassert>
#include <utility>
#include <optional>
#include <variant>

namespace zorvi::meshtastic {

template <class E>
class Unexpected {
public:
    explicit Unexpected(E e) : e_(std::move(e)) {}
    E& error() & { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_;
};

template <class T, class E>
class Expected {
public:
    Expected() : v_(std::in_place_index<0>) {}
    Expected(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Expected(Unexpected<E> u) : v_(std::in_place_index<1>, std::move(u).error()) {}
    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    E& error() { return std::get<1>(v_); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

template <class E>
class Expected<void, E> {
public:
    Expected() = default;
    Expected(Unexpected<E> u) : e_(std::in_place, std::move(u).error()) {}
    bool has_value() const { return !e_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }
    E& error() { return *e_; }
    const E& error() const { return *e_; }

private:
    std::optional<E> e_;
};

}  // namespace zorvi::meshtastic
#endif
