// Serves a host's object model (any tavrel::ServedModel) on the session bus
// over sd-bus, without a toolkit: one object path per host object
// ("/h/" + its key), one D-Bus interface per host interface, one method per
// operation of host/Operations.h. Failures answer with
// org.tavrel.Error.E<code> and the host's description. The host program
// gives the methods of the control object "/control", for scripts and tests.
//
// Every client is known by its unique bus name: its cursors answer only it,
// and when it leaves the bus its cursors go and the vertices it changed and
// nobody committed go back. A client may ask for direct links (PeerAddress);
// each is a client of its own, and leaves when it closes or its bus name
// leaves. A commit first takes in every client known to be gone.
//
// Everything runs on the server's sd-event loop, in the thread that calls
// Process(): a toolkit watches Fd() and calls Process() when it is readable
// (host/server/qt/QtLoop.h); a program without one may run Loop() itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <vector>

#include "host/Operations.h"
#include "host/ServedModel.h"
#include "host/server/Call.h"
#include "host/server/PeerLinks.h"

namespace tavrel::server {

// A method of the control interface: its name and signatures (D-Bus
// letters), a host's from the table of controls; it may throw HostError.
struct ControlMethod {
    using Run = std::function<Values(const Values&)>;
    ControlMethod(ops::ControlName control, Run body)
        : name(control.Name()), in(control.control->in), out(control.control->out), run(std::move(body)) {}
    // One of no host's (a server's test).
    ControlMethod(std::string name_, std::string in_, std::string out_, Run body)
        : name(std::move(name_)), in(std::move(in_)), out(std::move(out_)), run(std::move(body)) {}
    std::string name, in, out;
    Run run;
};

// A control method's argument i, of the type its signature gives.
template <typename T>
const T& Arg(const Values& args, std::size_t i) {
    return std::get<T>(args[i]);
}

// The body of a control method that answers nothing.
template <typename Action>
std::function<Values(const Values&)> Done(Action action) {
    return [action = std::move(action)](const Values& args) {
        action(args);
        return Values{};
    };
}

class Server {
public:
    // faults: told of every operation as it is entered, after the call log
    // (it may throw HostError to fail the call).
    explicit Server(ServedModel& model, CallHook faults = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Beside the server's own (StartCallLog, CallLog, LiveLinks,
    // LiveQueries, PendingVertices). Before Start.
    void AddControls(std::vector<ControlMethod> controls);
    // Those of the names no longer served (a host that keeps the server's
    // own test controls from its users). Before Start.
    void RemoveControls(std::initializer_list<ops::ControlName> names);
    // Connects to the session bus, serves the objects and takes the host's
    // bus name; a std::runtime_error saying why not.
    void Start();

    // The descriptor that is readable when there is work for Process(),
    // timers included.
    int Fd() const;
    // Serves what is ready, without waiting; true when it stopped with more
    // ready, so that a busy client does not keep the toolkit's loop from
    // its window: call again soon.
    bool Process();
    sd_event* Loop() const { return loop_; }
    sd_bus* Bus() const { return bus_; }

    std::size_t LiveQueries() const { return queryOwners_.size(); }
    std::size_t LiveLinks() const { return peers_->Links(); }

    struct Call;

private:
    ObjectPath Publish(std::shared_ptr<Node> node, const std::string& owner);
    std::string OfferPeer(const std::string& busName);
    Answer Serve(const Request& request);
    Answer Dispatch(const Request& request);
    Answer Control(const Request& request);
    std::string Introspect(const std::string& path) const;
    void CheckCursorOwner(const std::string& path, const std::string& busName) const;
    void Release(const std::string& path);
    void Watch(const std::string& client);
    void RecordWriter(const std::string& busName);
    void TakeInDepartures();
    void DropClient(const std::string& client);
    void DropOwner(const std::string& owner);
    std::vector<ControlMethod> OwnControls();
    static int OnMessage(sd_bus_message* message, void* userdata, sd_bus_error*);
    static int OnOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*);

    ServedModel& model_;
    CallHook faults_;
    sd_event* loop_ = nullptr;
    sd_bus* bus_ = nullptr;
    std::set<std::string> watched_;  // clients whose leaving is watched
    std::map<std::string, std::shared_ptr<Node>> objects_;
    std::map<std::string, std::string> queryOwners_;  // query path → the client: bus name or link
    struct Writer {
        pid_t pid;                 // -1: not to be seen from here
        unsigned long long start;  // 0: gone
    };
    std::map<std::string, Writer> busWriters_;  // clients that wrote over the bus itself
    bool logging_ = false;
    std::vector<std::string> callLog_;  // operations since StartCallLog, for tests of call order
    std::vector<ControlMethod> controls_;
    std::unique_ptr<PeerLinks> peers_;
};

}  // namespace tavrel::server
