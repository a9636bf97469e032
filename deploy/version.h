#pragma once

// Package versions ordered as Debian orders them: [EPOCH:]UPSTREAM[-REVISION].

#include <string_view>

namespace deploy {

/// Negative when version `a` is older than `b`, 0 when they are equal, positive when newer. The
/// epoch (digits before the first ':', 0 when absent) is compared as a number, then the upstream
/// version and the revision (after the last '-', "" when absent) part by part: a run of
/// non-digits by character, '~' before everything (the end included), letters before the other
/// characters; then a run of digits as a number.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace deploy
