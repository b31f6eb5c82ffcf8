#pragma once
// Reads a capture back with tshark and the library's dissector: one row of
// field texts per packet. Tests that need it skip when tshark is missing.

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tavim::test {

inline bool haveTshark() { return ::system("command -v tshark >/dev/null 2>&1") == 0; }

struct TsharkOutput {
    int status = -1;
    std::vector<std::vector<std::string>> rows;
    std::string text;
};

// tshark's Lua plugin folder for the whole system, as tshark names it
// ("" when tshark does not say).
inline const std::string& tsharkGlobalLuaFolder() {
    static const std::string folder = [] {
        std::string found;
        FILE* pipe = ::popen("tshark -G folders 2>/dev/null", "r");
        if (pipe == nullptr) return found;
        char line[4096];
        const std::string key = "Global Lua Plugins:";
        while (::fgets(line, sizeof line, pipe) != nullptr) {
            std::string text(line);
            if (text.rfind(key, 0) != 0) continue;
            const size_t from = text.find_first_not_of(" \t", key.size());
            const size_t to = text.find_last_not_of("\r\n");
            if (from != std::string::npos && to != std::string::npos && to >= from) found = text.substr(from, to - from + 1);
        }
        ::pclose(pipe);
        return found;
    }();
    return folder;
}

// An empty folder of this process's own (removed at exit) that tshark takes
// for its home, configuration and plugin folders.
inline const std::string& tsharkPrivateFolder() {
    static const struct Folder {
        std::string path;
        Folder() {
            char pattern[] = "/tmp/tavim-tshark-XXXXXX";
            if (::mkdtemp(pattern) == nullptr) return;
            path = pattern;
            for (const char* sub : {"/config", "/plugins"}) ::mkdir((path + sub).c_str(), 0700);
        }
        ~Folder() {
            if (path.empty()) return;
            for (const char* sub : {"/config", "/plugins", ""}) ::rmdir((path + sub).c_str());
        }
    } folder;
    return folder.path;
}

// tshark -r file -T fields with each of fields; the columns split at '|'.
// Only the dissector given with -X is read: tshark runs with private home,
// configuration and plugin folders, and where it ignores the plugin folder
// it is given (as root), in a mount namespace of its own with an empty
// folder over the system's Lua plugin folder. A tavim.lua there (the tools
// package's, while it is being installed) would register the protocol a
// second time and fail the script.
inline TsharkOutput tsharkFields(const std::string& file, const std::vector<std::string>& fields,
                                 const std::string& filter = "") {
    std::vector<std::string> args = {"tshark", "-X", "lua_script:" TAVIM_DISSECTOR, "-n", "-r", file, "-T", "fields",
                                     "-E", "separator=|"};
    if (!filter.empty()) args.insert(args.end(), {"-Y", filter});
    for (const auto& f : fields) args.insert(args.end(), {"-e", f});
    const std::string privateFolder = tsharkPrivateFolder();
    const std::string globalLua = ::geteuid() == 0 ? tsharkGlobalLuaFolder() : std::string();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "HOME" && name != "XDG_CONFIG_HOME" && name != "WIRESHARK_CONFIG_DIR" &&
            name != "WIRESHARK_PLUGIN_DIR")
            env.push_back(entry);
    }
    if (!privateFolder.empty()) {
        env.push_back("HOME=" + privateFolder);
        env.push_back("XDG_CONFIG_HOME=" + privateFolder + "/config");
        env.push_back("WIRESHARK_CONFIG_DIR=" + privateFolder + "/config");
        env.push_back("WIRESHARK_PLUGIN_DIR=" + privateFolder + "/plugins");
    }
    // Everything the child uses is made before the fork.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string emptyFolder = privateFolder + "/plugins";

    TsharkOutput out;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return out;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return out;
    }
    if (child == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        if (!globalLua.empty() && !privateFolder.empty() && ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            ::mount(emptyFolder.c_str(), globalLua.c_str(), nullptr, MS_BIND, nullptr);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) != 0) {
        if (n > 0) out.text.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    out.status = status;
    size_t start = 0;
    while (start < out.text.size()) {
        size_t end = out.text.find('\n', start);
        if (end == std::string::npos) end = out.text.size();
        const std::string line = out.text.substr(start, end - start);
        start = end + 1;
        // tshark's own notes as root are not packets.
        if (line.find("Running as user") != std::string::npos) continue;
        std::vector<std::string> row;
        size_t p = 0;
        for (;;) {
            const size_t bar = line.find('|', p);
            row.push_back(line.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
            if (bar == std::string::npos) break;
            p = bar + 1;
        }
        out.rows.push_back(row);
    }
    return out;
}

}  // namespace tavim::test
