// The fake companion plugin as a program of its own, for end-to-end tests:
//   fake_plugin_server [--port N] [--user NAME] [--password TEXT] [--site-name TEXT]
//                      [--seed FILE]...
// Prints its base URL (the site URL to connect) as the first line of its output and serves
// until it is killed. Each --seed file becomes an attachment under "2026/12/{file name}".

#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fake_plugin/fake_plugin.hpp"

namespace {

int usage()
{
    std::cerr << "usage: fake_plugin_server [--port N] [--user NAME] [--password TEXT] "
                 "[--site-name TEXT] [--seed FILE]...\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    ambrel::fake::Options options;
    std::vector<std::filesystem::path> seeds;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        std::string value = argv[++i];
        if (arg == "--port")
            options.port = std::atoi(value.c_str());
        else if (arg == "--user")
            options.user = value;
        else if (arg == "--password")
            options.password = value;
        else if (arg == "--site-name")
            options.site_name = value;
        else if (arg == "--seed")
            seeds.emplace_back(value);
        else
            return usage();
    }

    ambrel::fake::PluginServer server(options);
    for (const auto& seed : seeds) {
        std::ifstream in(seed, std::ios::binary);
        if (!in) {
            std::cerr << "cannot read " << seed << "\n";
            return 1;
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        server.add("2026/12/" + seed.filename().string(), bytes.str());
    }
    // The serving threads inherit a mask without SIGTERM and SIGINT; this thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    if (!server.start()) {
        std::cerr << "cannot listen on 127.0.0.1\n";
        return 1;
    }
    std::cout << server.base_url() << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
    return 0;
}
