#pragma once

#include <expected>
#include <utility>

// Passing errors up: the two forms every function returning std::expected uses.

// Passes the error of an expected-valued expression up to the caller.
#define TRY(expr)                                                   \
    do {                                                            \
        if (auto try_result_ = (expr); !try_result_) {              \
            return std::unexpected(std::move(try_result_).error()); \
        }                                                           \
    } while (false)

// Declares `var` as the value of an expected-valued expression, or passes its error up.
#define TRY_ASSIGN(var, expr)                                                     \
    auto var##_result_ = (expr);                                                  \
    if (!var##_result_) return std::unexpected(std::move(var##_result_).error()); \
    auto var = std::move(*var##_result_)
