#pragma once

#include <utility>

// Evaluates an expression giving std::expected; returns its error from the
// enclosing function when there is one, otherwise yields the value.
#define SW_TRY(expr)                                                                                                   \
    ({                                                                                                                 \
        auto sw_try_result = (expr);                                                                                   \
        if (!sw_try_result)                                                                                            \
            return std::unexpected(std::move(sw_try_result).error());                                                  \
        std::move(sw_try_result).value();                                                                              \
    })

// The same for coroutines.
#define SW_CO_TRY(expr)                                                                                                \
    ({                                                                                                                 \
        auto sw_try_result = (expr);                                                                                   \
        if (!sw_try_result)                                                                                            \
            co_return std::unexpected(std::move(sw_try_result).error());                                               \
        std::move(sw_try_result).value();                                                                              \
    })
