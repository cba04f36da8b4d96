// The DNS-SD implementation of the discovery interfaces, over the dns_sd.h
// API (the system's daemon on macOS, Avahi's compatibility layer on Linux).

#include <dns_sd.h>
#include <net/if.h>
#include <poll.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/internal/broker/discovery/discovery.h"
#include "agent/internal/core/log.h"
#include "agent/internal/utils/waker.h"

namespace qanto::broker::discovery {
namespace {

using utils::Waker;

// Avahi's compatibility layer warns on every use unless told not to. The
// environment is changed while the program starts, before main and so
// before any thread that might read it; a value already set is kept.
[[maybe_unused]] const bool kAvahiQuiet = ::setenv("AVAHI_COMPAT_NOWARN", "1", 0) == 0;

// Puts a readable reason before the numeric code, as in "cannot browse: bad parameter (-65540)".
// Codes not listed still show their number.
Error DnsSdError(std::string_view what, DNSServiceErrorType code) {
  std::string_view reason;
  switch (code) {
    case kDNSServiceErr_Unknown: reason = "mDNS daemon not reachable"; break;
    case kDNSServiceErr_NoMemory: reason = "out of memory"; break;
    case kDNSServiceErr_BadParam: reason = "bad parameter"; break;
    case kDNSServiceErr_NameConflict: reason = "name conflict"; break;
    case kDNSServiceErr_Unsupported: reason = "unsupported"; break;
    case kDNSServiceErr_BadInterfaceIndex: reason = "bad interface index"; break;
    default: reason = "mDNS error"; break;
  }
  return Errorf("{}: {} ({})", what, reason, code);
}

// Service references whose replies are processed on one thread. A reference
// retired from inside a reply is released once that reply has returned.
class RefLoop {
 public:
  ~RefLoop() { Clear(); }

  // Releases every reference; for registrations this withdraws them.
  void Clear() {
    // A retired reference stays in refs_ until it is released, so walking refs_ alone frees each
    // one once; retired_ only needs emptying.
    for (DNSServiceRef ref : refs_) DNSServiceRefDeallocate(ref);
    refs_.clear();
    retired_.clear();
  }

  void Add(DNSServiceRef ref) { refs_.push_back(ref); }
  // Only marks the reference. Callbacks run inside DNSServiceProcessResult on this same reference,
  // and freeing it there would pull it from under the library.
  void Retire(DNSServiceRef ref) { retired_.push_back(ref); }

  // Processes replies until `stop` holds; `waker` interrupts the wait.
  void Run(Waker& waker, const std::function<bool()>& stop) {
    // The condition is checked once per pass and the poll below has no time limit. Whoever makes
    // `stop` true must therefore wake the waker afterwards, or the loop may sleep on.
    while (!stop()) {
      // Rebuilt on each pass because replies add and retire references. Slot 0 is the waker, so
      // refs_[i] is polled in slot i + 1.
      std::vector<pollfd> fds;
      fds.push_back({waker.fd(), POLLIN, 0});
      for (DNSServiceRef ref : refs_) fds.push_back({DNSServiceRefSockFD(ref), POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) waker.Drain();
      // Replies may add references; walk the ones polled.
      std::vector<DNSServiceRef> ready;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) ready.push_back(refs_[i - 1]);
      }
      for (DNSServiceRef ref : ready) {
        // A reference that fails is dropped; kept, it could stay readable and make the loop spin.
        if (DNSServiceProcessResult(ref) != kDNSServiceErr_NoError) Retire(ref);
      }
      // Runs after all ready references are processed, so none in `ready` is freed before its
      // turn.
      ReleaseRetired();
    }
  }

 private:
  void ReleaseRetired() {
    for (DNSServiceRef ref : retired_) {
      auto it = std::find(refs_.begin(), refs_.end(), ref);
      // A reference retired twice in one pass, by its callback and by a failed result, is found
      // only the first time, so it is not freed twice.
      if (it == refs_.end()) continue;
      refs_.erase(it);
      DNSServiceRefDeallocate(ref);
    }
    retired_.clear();
  }

  std::vector<DNSServiceRef> refs_;
  std::vector<DNSServiceRef> retired_;
};

// TXT record data: each string is a length byte followed by its bytes.
std::vector<std::string> ParseTxt(const unsigned char* data, size_t len) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < len) {
    size_t n = data[i++];
    // A length that runs past the end stops the parse; the strings read so far are kept.
    if (i + n > len) break;
    // Empty strings are skipped. The five bytes 3, 'a', '=', 'b', 0 give just "a=b".
    if (n > 0) out.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  return out;
}

// The inverse of ParseTxt: "nodeID=N1" becomes the byte 9 followed by its nine characters. Empty
// strings are left out.
Result<std::string> BuildTxt(const std::vector<std::string>& text) {
  std::string out;
  for (const auto& s : text) {
    if (s.empty()) continue;
    // The length has to fit in the single byte written before the string.
    if (s.size() > 255) return Errorf("txt string too long: {}", s);
    out.push_back(static_cast<char>(s.size()));
    out += s;
  }
  // Register passes the size as a 16-bit number, so this limit keeps that cast from cutting it.
  if (out.size() > 65535) return Error::New("txt record too long");
  return out;
}

// Browses on the caller's thread. One loop carries the browse and the follow-up requests its
// replies start: each instance found is resolved to host, port and TXT, then its host is queried
// for IPv4 addresses, and then the entry is delivered.
class DnsSdResolver : public DiscoveryResolver {
 public:
  Result<void> Browse(const Context& ctx, std::string_view service, std::string_view domain,
                      const EntryHandler& on_entry) override {
    // Shared with the context's callback, which may still be running on the
    // context's thread after this returns.
    auto waker = std::make_shared<Waker>();
    if (!waker->ok()) return Error::New("cannot create wake pipe");
    // Lives on this stack frame and is the context of the callbacks. They run only inside loop.Run
    // below, and the loop's destructor releases the references still open on return.
    BrowseRun run{on_entry, {}, {}};
    DNSServiceRef browse = nullptr;
    DNSServiceErrorType err = DNSServiceBrowse(&browse, 0, kDNSServiceInterfaceIndexAny, std::string(service).c_str(),
                                               std::string(domain).c_str(), &BrowseRun::OnBrowse, &run);
    if (err != kDNSServiceErr_NoError) return DnsSdError("cannot browse", err);
    run.loop.Add(browse);
    // The loop waits without a time limit, so the end of the context has to interrupt it through
    // the waker.
    auto id = ctx.OnDone([waker] { waker->Wake(); });
    run.loop.Run(*waker, [&ctx] { return ctx.Done(); });
    ctx.RemoveOnDone(id);
    // Advertisements whose addresses did not arrive in time are still
    // delivered, without them.
    for (auto& p : run.pending) {
      // Entries never resolved have no host or TXT strings and are dropped.
      if (p.resolved && !p.delivered) on_entry(p.entry);
    }
    return Ok();
  }

 private:
  struct BrowseRun;

  // One instance on its way from browse reply to delivery. Its address is handed to the library as
  // callback context, so it is kept in a std::list, whose elements do not move as others are
  // added.
  struct Pending {
    BrowseRun* run = nullptr;
    ServiceEntry entry;
    uint32_t interface_index = 0;
    DNSServiceRef query = nullptr;
    bool resolved = false;
    bool delivered = false;
  };

  struct BrowseRun {
    const EntryHandler& on_entry;
    RefLoop loop;
    std::list<Pending> pending;

    static void DNSSD_API OnBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                                   DNSServiceErrorType err, const char* name, const char* type, const char* domain,
                                   void* context) {
      auto* run = static_cast<BrowseRun*>(context);
      // Only arrivals matter; a withdrawal during the browse does not take back an entry already
      // found.
      if (err != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd)) return;
      Pending& p = run->pending.emplace_back();
      p.run = run;
      p.interface_index = interface_index;
      p.entry.instance = name;
      p.entry.service = type;
      p.entry.domain = domain;
      DNSServiceRef resolve = nullptr;
      // If this fails, the entry stays unresolved and is never delivered.
      if (DNSServiceResolve(&resolve, 0, interface_index, name, type, domain, &OnResolve, &p) ==
          kDNSServiceErr_NoError) {
        run->loop.Add(resolve);
      }
    }

    static void DNSSD_API OnResolve(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType err,
                                    const char*, const char* host, uint16_t port, uint16_t txt_len,
                                    const unsigned char* txt, void* context) {
      auto* p = static_cast<Pending*>(context);
      // One answer is enough, so the reference is given up whether the reply is good or an error.
      p->run->loop.Retire(ref);
      // Further replies already queued must not overwrite the entry or start a second address
      // query.
      if (err != kDNSServiceErr_NoError || p->resolved) return;
      p->resolved = true;
      p->entry.host_name = host;
      // The port arrives in network byte order: the bytes 0x0B 0xB9 are 3001.
      p->entry.port = ntohs(port);
      p->entry.text = ParseTxt(txt, txt_len);
      if (DNSServiceQueryRecord(&p->query, 0, p->interface_index, host, kDNSServiceType_A, kDNSServiceClass_IN,
                                &OnAddress, p) == kDNSServiceErr_NoError) {
        p->run->loop.Add(p->query);
      } else {
        // With no query running, no address reply will come, so the entry goes out now without
        // addresses.
        p->run->Deliver(*p);
      }
    }

    static void DNSSD_API OnAddress(DNSServiceRef ref, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err,
                                    const char*, uint16_t rrtype, uint16_t, uint16_t rdlen, const void* rdata,
                                    uint32_t, void* context) {
      auto* p = static_cast<Pending*>(context);
      // The length check guards inet_ntop, which reads four bytes from rdata.
      if (err == kDNSServiceErr_NoError && (flags & kDNSServiceFlagsAdd) && rrtype == kDNSServiceType_A &&
          rdlen == 4) {
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, rdata, text, sizeof text) != nullptr) p->entry.ipv4.emplace_back(text);
      }
      // More replies are queued, so delivery waits for the last one. Two addresses that arrive
      // together thus reach the handler in one entry.
      if (flags & kDNSServiceFlagsMoreComing) return;
      p->run->loop.Retire(ref);
      // Reached on an error too; the entry is then delivered with the addresses gathered so far,
      // perhaps none.
      p->run->Deliver(*p);
    }

    void Deliver(Pending& p) {
      // Keeps it to one delivery per instance, however many replies arrive.
      if (p.delivered) return;
      p.delivered = true;
      on_entry(p.entry);
    }
  };
};

// Holds one advertisement, possibly on several interfaces, for as long as the object lives. A
// thread of its own processes the replies, and Shutdown ends the thread before it releases the
// references, which withdraws the advertisement.
class DnsSdServer : public DiscoveryServer {
 public:
  explicit DnsSdServer(std::string instance) : instance_(std::move(instance)) {}
  // The thread uses the members, and destroying a std::thread that is still joinable ends the
  // program.
  ~DnsSdServer() override { Shutdown(); }

  // Takes the references and starts processing their replies.
  void Start(std::vector<DNSServiceRef> refs) {
    for (DNSServiceRef ref : refs) loop_.Add(ref);
    // Captures `this`, so the object must not move. Call it once: assigning over a running thread
    // would end the program.
    thread_ = std::thread([this] { loop_.Run(waker_, [this] { return stop_.load(); }); });
  }

  void Shutdown() override {
    std::lock_guard lock(mutex_);
    // Covers a second Shutdown and a server that was never started. The mutex makes concurrent
    // callers wait until the withdrawal is done.
    if (!thread_.joinable()) return;
    // Set before the wake. In the other order the loop could drain the wake, still see false and
    // sleep again, and the join would never return.
    stop_ = true;
    waker_.Wake();
    thread_.join();
    // RefLoop has no lock, so the references may be touched here only once the thread has gone.
    loop_.Clear();
  }

  // Runs on the server's thread, after Register has returned success or while it is returning, so
  // a late failure can only be logged.
  static void DNSSD_API OnRegister(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType err, const char* name,
                                   const char*, const char*, void* context) {
    auto* self = static_cast<DnsSdServer*>(context);
    if (err != kDNSServiceErr_NoError) {
      log::Warn("mdns advertisement failed", {{"instance", self->instance_}, {"error", DnsSdError("register", err)}});
    } else if (self->instance_ != name) {
      log::Info("mdns advertisement renamed", {{"instance", self->instance_}, {"name", name}});
    }
  }

 private:
  std::string instance_;
  Waker waker_;
  // Written by the thread that shuts down and read by the loop's thread.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  // Declared before the thread, released after it has been joined.
  RefLoop loop_;
  std::thread thread_;
};

class DnsSdService : public DiscoveryService {
 public:
  Result<std::unique_ptr<DiscoveryResolver>> NewResolver() override {
    return std::unique_ptr<DiscoveryResolver>(new DnsSdResolver());
  }

  Result<std::unique_ptr<DiscoveryServer>> Register(std::string_view instance, std::string_view service,
                                                    std::string_view domain, int port,
                                                    const std::vector<std::string>& text,
                                                    const std::vector<std::string>& interfaces) override {
    if (port < 0 || port > 65535) return Errorf("invalid port {}", port);
    auto txt = BuildTxt(text);
    if (!txt) return txt.error();
    // All names are looked up before anything is registered, so an unknown interface leaves
    // nothing to undo.
    std::vector<uint32_t> indexes;
    for (const auto& name : interfaces) {
      unsigned index = ::if_nametoindex(name.c_str());
      if (index == 0) return Errorf("unknown network interface {}", name);
      indexes.push_back(index);
    }
    // No interfaces named means advertise on all of them.
    if (indexes.empty()) indexes.push_back(kDNSServiceInterfaceIndexAny);

    // Created before the registrations because its address is their callback context.
    auto server = std::make_unique<DnsSdServer>(std::string(instance));
    std::vector<DNSServiceRef> refs;
    // The C API needs terminated strings, which a string_view does not promise.
    std::string instance_text(instance), service_text(service), domain_text(domain);
    for (uint32_t index : indexes) {
      DNSServiceRef ref = nullptr;
      DNSServiceErrorType err = DNSServiceRegister(
          &ref, 0, index, instance_text.c_str(), service_text.c_str(), domain_text.empty() ? nullptr : domain_text.c_str(),
          nullptr, htons(static_cast<uint16_t>(port)), static_cast<uint16_t>(txt->size()), txt->data(),
          &DnsSdServer::OnRegister, server.get());
      if (err != kDNSServiceErr_NoError) {
        // The server has not taken the references yet, so those made for earlier interfaces are
        // released by hand. Either every interface is registered or none stays so.
        for (DNSServiceRef r : refs) DNSServiceRefDeallocate(r);
        return DnsSdError("cannot register service", err);
      }
      refs.push_back(ref);
    }
    server->Start(std::move(refs));
    return std::unique_ptr<DiscoveryServer>(std::move(server));
  }
};

}  // namespace

std::shared_ptr<DiscoveryService> NewDiscoveryService() { return std::make_shared<DnsSdService>(); }

}  // namespace qanto::broker::discovery
