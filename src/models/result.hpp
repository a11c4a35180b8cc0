#pragma once
// The result type every module returns: a value, or the user-facing message of the failure.

#include <expected>
#include <string>
#include <utility>

namespace ambrel {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message)
{
    return std::unexpected<std::string>(std::move(message));
}

} // namespace ambrel

// Evaluates a Result; on failure returns its message from the enclosing function,
// otherwise yields the value (for Result<void>, nothing).
#define AMBREL_TRY(expr)                                                    \
    ({                                                                      \
        auto&& ambrel_try_result_ = (expr);                                 \
        if (!ambrel_try_result_) [[unlikely]]                               \
            return ::ambrel::fail(std::move(ambrel_try_result_).error());   \
        std::move(ambrel_try_result_).value();                              \
    })
