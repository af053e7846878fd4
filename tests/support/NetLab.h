// The test LAN of scripts/netlab.sh from a test: namespaces for the dev host and N devices on a
// bridge of their own (and M more on a second subnet behind an IP router), faults per device
// link, and programs started inside a namespace. Named
// after the test process and a tag, so parallel tests never share a LAN; taken down in the
// destructor, and by the script's guard once the test process has gone, however it ended.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"

class NetLab {
public:
    struct Node {
        std::string role;     // "host", "d1", "d2", ...
        std::string ns;       // its network namespace
        std::string address;  // its IPv4 address on the LAN
    };

    // Why the LAN cannot be built here, or empty: it needs root and the tools the script uses.
    static std::string Unavailable() {
        if (::geteuid() != 0) return "the test LAN needs root (network namespaces, nftables)";
        const std::string script = Script();
        if (::access(script.c_str(), R_OK) != 0) return "no " + script;
        for (const char* tool : {"/usr/sbin/nft", "/usr/bin/vde_switch", "/usr/bin/wirefilter"}) {
            if (::access(tool, X_OK) != 0) {
                return std::string("no ") + tool +
                       " (Debian packages nftables, vde-switch, vde-wirefilter; ./run installs them)";
            }
        }
        return "";
    }

    // With `far` devices on a second subnet behind an IP router (Router(), Far(i)).
    NetLab(const std::string& tag, unsigned devices, unsigned far = 0)
        : name_("oskvel-" + std::to_string(::getpid()) + "-" + tag) {
        std::vector<std::string> up = {"up", name_, std::to_string(devices), "--owner", std::to_string(::getpid()),
                                       "--max-seconds", "600"};
        if (far > 0) up.insert(up.end(), {"--far", std::to_string(far)});
        const std::string out = Run(up);
        std::istringstream lines(out);
        for (Node n; lines >> n.role >> n.ns >> n.address;) {
            if (n.role == "host") {
                host_ = n;
            } else if (n.role == "router") {
                router_ = n;
            } else if (n.role[0] == 'e') {
                far_.push_back(n);
            } else {
                devices_.push_back(n);
            }
        }
        if (host_.ns.empty() || devices_.size() != devices || far_.size() != far || (far > 0 && router_.ns.empty())) {
            Down();
            throw std::runtime_error("netlab up printed no LAN: " + out);
        }
    }
    ~NetLab() { Down(); }
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    const Node& Host() const { return host_; }
    const Node& Device(std::size_t i) const { return devices_.at(i); }  // 0-based: d1 is Device(0)
    const Node& Far(std::size_t i) const { return far_.at(i); }         // 0-based: e1 is Far(0)
    const Node& Router() const { return router_; }                      // its address on the host's subnet

    void Loss(std::size_t i, unsigned percent, const std::string& direction = "both") {
        Run({"loss", name_, Device(i).role, std::to_string(percent), direction});
    }
    void Cut(std::size_t i) { Run({"cut", name_, Device(i).role}); }
    void Heal(std::size_t i) { Run({"heal", name_, Device(i).role}); }
    void Delay(std::size_t i, unsigned ms, unsigned jitterMs) {
        Run({"delay", name_, Device(i).role, std::to_string(ms), std::to_string(jitterMs)});
    }

    // A command line that runs `program` inside `node`'s namespace.
    static std::vector<std::string> In(const Node& node, const std::vector<std::string>& program) {
        std::vector<std::string> argv = {"ip", "netns", "exec", node.ns};
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    }

private:
    static std::string Script() {
        const char* source = std::getenv("OSKVEL_SOURCE_DIR");
        return std::string(source ? source : ".") + "/scripts/netlab.sh";
    }

    std::string Run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"bash", Script()};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess p(argv);
        const auto code = p.Wait(std::chrono::seconds(60));
        if (code != 0) {
            throw std::runtime_error("netlab.sh " + args.front() + " failed (" +
                                     (code ? std::to_string(*code) : std::string("killed after 60 s")) +
                                     "): " + p.Stderr());
        }
        return p.Stdout();
    }

    void Down() noexcept {
        try {
            Run({"down", name_});
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
        }
    }

    std::string name_;
    Node host_;
    Node router_;
    std::vector<Node> devices_, far_;
};
