#pragma once

// Forced into the script reader's fuzz target only. Its clang 14 finds no std::expected in
// GCC 12's library (the header needs newer concepts support), while the script sources use it
// throughout; this fills in the small part of it they use. Any other compiler keeps the real one.

#include <version>
#if __has_include(<expected>)
#include <expected>
#endif

#if !defined(__cpp_lib_expected)
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
public:
    constexpr explicit unexpected(E e) : e_(std::move(e)) {}
    constexpr E& error() & { return e_; }
    constexpr const E& error() const& { return e_; }
    constexpr E&& error() && { return std::move(e_); }

private:
    E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T>
struct is_unexpected_shim : false_type {};
template <class E>
struct is_unexpected_shim<unexpected<E>> : true_type {};

template <class T, class E>
class expected {
public:
    expected() : v_(in_place_index<0>) {}
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && !is_unexpected_shim<remove_cvref_t<U>>::value &&
                 is_constructible_v<T, U>)
    expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
    template <class G>
    expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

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
    template <class U>
    T value_or(U&& other) const {
        return has_value() ? **this : static_cast<T>(std::forward<U>(other));
    }

private:
    variant<T, E> v_;
};

template <class E>
class expected<void, E> {
public:
    expected() = default;
    template <class G>
    expected(const unexpected<G>& u) : e_(in_place, u.error()) {}
    template <class G>
    expected(unexpected<G>&& u) : e_(in_place, std::move(u).error()) {}

    bool has_value() const { return !e_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const {}
    E& error() { return *e_; }
    const E& error() const { return *e_; }

private:
    optional<E> e_;
};

}  // namespace std
#endif
