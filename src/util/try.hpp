#pragma once

// Early-return helpers for sources (never headers) whose steps each return a Result or Status:
// the first failure is returned as it stands.

#define TRY(expr)                                           \
    do {                                                    \
        if (auto _r = (expr); !_r) return fail(_r.error()); \
    } while (0)

#define TRY_ASSIGN(var, expr)                   \
    auto var##_r = (expr);                      \
    if (!var##_r) return fail(var##_r.error()); \
    auto& var = *var##_r
