#pragma once
// The failure text of a Result, or a marker when it succeeded (so a wrong success fails the
// comparison instead of reading an absent error).

#include <string>

namespace ambrel::test {

template <class R>
std::string error_text(const R& result)
{
    return result.has_value() ? std::string("(succeeded)") : result.error();
}

} // namespace ambrel::test
