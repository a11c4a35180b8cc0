// The fake companion plugin as a program of its own, for end-to-end tests:
//   fake_plugin_server [--port N] [--user NAME] [--password TEXT] [--site-name TEXT]
//                      [--seed FILE]... [--seed-dir DIR] [--log-requests] [--delay PATH=MS]...
// Prints its base URL (the site URL to connect) as the first line of its output and serves
// until it is killed. Each --seed file becomes an attachment under "2026/12/{file name}", and so
// does every regular file of a --seed-dir folder, in the order of their names (a library too
// large for a command line). With --log-requests it prints a line for each request it answers:
// the method and the target as sent. Each --delay holds every answer to a request for PATH (the
// full path, e.g. "/wp-json/ambrel/v1/status") back for MS milliseconds: a slow site.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "fake_plugin/fake_plugin.hpp"

namespace {

int usage()
{
    std::cerr << "usage: fake_plugin_server [--port N] [--user NAME] [--password TEXT] "
                 "[--site-name TEXT] [--seed FILE]... [--seed-dir DIR] [--log-requests] [--delay PATH=MS]...\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    ambrel::fake::Options options;
    std::vector<std::filesystem::path> seeds;
    bool log_requests = false;
    std::map<std::string, std::chrono::milliseconds> delays;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--log-requests") {
            log_requests = true;
            continue;
        }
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
        else if (arg == "--delay") {
            const auto equals = value.rfind('=');
            if (equals == std::string::npos || equals == 0)
                return usage();
            delays[value.substr(0, equals)] = std::chrono::milliseconds(std::atoi(value.c_str() + equals + 1));
        }
        else if (arg == "--seed-dir") {
            std::error_code ec;
            std::vector<std::filesystem::path> found;
            for (const auto& entry : std::filesystem::directory_iterator(value, ec))
                if (entry.is_regular_file())
                    found.push_back(entry.path());
            if (ec) {
                std::cerr << "cannot read " << value << ": " << ec.message() << "\n";
                return 1;
            }
            std::sort(found.begin(), found.end());
            seeds.insert(seeds.end(), found.begin(), found.end());
        } else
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
    if (log_requests || !delays.empty())
        server.set_before_answer([log_requests, delays](const ambrel::fake::RecordedRequest& request) {
            if (log_requests) {
                std::printf("%s %s\n", request.method.c_str(), request.target.c_str());
                std::fflush(stdout);
            }
            if (const auto held = delays.find(request.path); held != delays.end())
                std::this_thread::sleep_for(held->second);
        });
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
