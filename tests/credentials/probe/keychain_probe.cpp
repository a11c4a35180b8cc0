// Runs one keychain call and prints its outcome: the password or "ok" on success (exit 0),
// the failure's message otherwise (exit 1).
//   keychain_probe save SITE USER PASSWORD [TIME_LIMIT_MS]
//   keychain_probe load SITE USER [TIME_LIMIT_MS]
//   keychain_probe remove SITE USER [TIME_LIMIT_MS]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "credentials/keychain.hpp"

using namespace ambrel;

namespace {

std::chrono::milliseconds limit_at(int argc, char** argv, int index)
{
    return index < argc ? std::chrono::milliseconds(std::atol(argv[index])) : credentials::kTimeLimit;
}

int report(const Result<std::string>& result)
{
    std::puts(result ? result->c_str() : result.error().c_str());
    return result ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fputs("usage: keychain_probe save|load|remove SITE USER [PASSWORD] [TIME_LIMIT_MS]\n", stderr);
        return 2;
    }
    const std::string action = argv[1];
    if (action == "save" && argc >= 5) {
        auto saved = credentials::save(argv[2], argv[3], argv[4], limit_at(argc, argv, 5));
        return report(saved ? Result<std::string>("ok") : fail(saved.error()));
    }
    if (action == "load")
        return report(credentials::load(argv[2], argv[3], limit_at(argc, argv, 4)));
    if (action == "remove") {
        auto removed = credentials::remove(argv[2], argv[3], limit_at(argc, argv, 4));
        return report(removed ? Result<std::string>("ok") : fail(removed.error()));
    }
    std::fputs("unknown action\n", stderr);
    return 2;
}
