// The stand-in host's one way of saying that an operation failed: it returns a Result, its value
// or the problem in words a person reads (naming what was given). Nothing in this layer throws
// for a failure or fills a std::string& beside a bool; an exchange on a link, whose outcome the
// host operations give as an int, keeps its cause in the client's Exchange (BacnetClient.h).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace bacnet {

template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    static Result Failed(std::string problem) {
        Result r;
        r.problem_ = std::move(problem);
        return r;
    }

    explicit operator bool() const { return value_.has_value(); }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    // The value to move out, for one that is owned (a descriptor).
    T& operator*() { return *value_; }
    T* operator->() { return &*value_; }
    // Why it failed; empty when it did not.
    const std::string& Problem() const { return problem_; }

private:
    Result() = default;
    std::optional<T> value_;
    std::string problem_;
};

}  // namespace bacnet
