#include "client/name_lookup.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/nothrow_awaitable.hpp"

namespace bootgate::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// The longest name DNS can carry; a longer one, which only a peer's Location can bring, is
// refused before it takes a thread.
constexpr std::size_t maxHostNameLength = 253;
// How long a look-up thread waits for more work before it ends.
constexpr auto idleThreadLifetime = std::chrono::seconds(30);

// What the waiting coroutine keeps. Touched only on its executor, where the answer is posted.
struct Waiting {
    Waiting(const asio::any_io_executor& executor, Clock::time_point deadline) : wake(executor, deadline) {}

    asio::steady_timer wake;  // expires at the deadline, cancelled by the answer
    bool answered = false;
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
};

}  // namespace

// A look-up, shared by the coroutine that waits for it and the thread that runs it.
struct NameLookup::Request {
    const std::string host;
    const std::string port;
    const std::weak_ptr<Waiting> waiting;
    // Guarded by Shared::mutex. Where the answer goes; emptied, under the lock, by whatever ends
    // the wait: the waiter itself, the thread that answers, or the NameLookup's end. So no look-up
    // thread keeps a copy of the waiter's executor past the NameLookup's end, after which its
    // execution context may go at once, and a strand's copy must not outlive its context.
    std::optional<asio::any_io_executor> waiter;
};

// What the look-up threads share with the NameLookup; they keep it alive for as long as they run.
struct NameLookup::Shared : std::enable_shared_from_this<Shared> {
    Shared(BlockingNameLookup lookup, std::size_t maxThreads) : lookup(std::move(lookup)), maxThreads(maxThreads) {}

    // Queues `request`, and starts a thread for it when no idle one is left to take it.
    void enqueue(std::shared_ptr<Request> request)
    {
        std::lock_guard lock(mutex);
        queued.push_back(std::move(request));
        if (queued.size() <= idleThreads || threads == maxThreads) {
            workArrived.notify_one();
            return;
        }
        try {
            std::thread([self = shared_from_this()] { self->work(); }).detach();
            ++threads;
        } catch (const std::system_error&) {
            // No thread to be had: the look-up waits for a busy one, or for its deadline.
        }
    }

    // The waiter of `request` no longer waits: a look-up not yet started never starts, and the
    // answer of a running one is dropped.
    void endWait(const std::shared_ptr<Request>& request)
    {
        std::lock_guard lock(mutex);
        request->waiter.reset();
        std::erase(queued, request);
    }

    void stop()
    {
        {
            std::lock_guard lock(mutex);
            stopped = true;
            for (const auto& request : queued) {
                request->waiter.reset();
            }
            for (const auto& request : running) {
                request->waiter.reset();
            }
            queued.clear();
        }
        workArrived.notify_all();
    }

    // A look-up thread: runs queued look-ups one at a time and posts each answer to its waiter.
    void work()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idleThreads;
            const bool hasWork =
                workArrived.wait_for(lock, idleThreadLifetime, [this] { return stopped || !queued.empty(); });
            --idleThreads;
            if (stopped || !hasWork) {
                break;
            }
            const std::shared_ptr<Request> request = std::move(queued.front());
            queued.pop_front();
            running.push_back(request);
            lock.unlock();
            error_code ec;
            auto endpoints = lookup(request->host, request->port, ec);
            lock.lock();
            std::erase(running, request);
            if (request->waiter) {
                asio::post(*request->waiter,
                           [waiting = request->waiting, endpoints = std::move(endpoints), ec]() mutable {
                               const auto waiter = waiting.lock();
                               if (!waiter) {
                                   return;
                               }
                               waiter->answered = true;
                               waiter->endpoints = std::move(endpoints);
                               waiter->ec = ec;
                               waiter->wake.cancel();
                           });
                request->waiter.reset();
            }
        }
        --threads;
    }

    const BlockingNameLookup lookup;
    const std::size_t maxThreads;
    std::mutex mutex;
    std::condition_variable workArrived;
    // Guarded by `mutex`. Each waiting coroutine has at most one request in all.
    std::deque<std::shared_ptr<Request>> queued;
    std::vector<std::shared_ptr<Request>> running;
    std::size_t threads = 0;
    std::size_t idleThreads = 0;
    bool stopped = false;
};

std::vector<tcp::endpoint> systemNameLookup(const std::string& host, const std::string& port, error_code& ec)
{
    // A synchronous resolve calls getaddrinfo on this thread; the io_context is only there because
    // a resolver needs one.
    asio::io_context unused;
    tcp::resolver resolver(unused);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : resolver.resolve(host, port, ec)) {
        endpoints.push_back(entry.endpoint());
    }
    return endpoints;
}

NameLookup::NameLookup(BlockingNameLookup lookup, std::size_t maxThreads)
    : shared_(std::make_shared<Shared>(std::move(lookup), std::max<std::size_t>(maxThreads, 1)))
{
}

NameLookup::~NameLookup()
{
    shared_->stop();
}

asio::awaitable<std::tuple<error_code, std::vector<tcp::endpoint>>> NameLookup::resolve(std::string host,
                                                                                        std::string port,
                                                                                        Clock::time_point deadline)
{
    using Result = std::tuple<error_code, std::vector<tcp::endpoint>>;
    if (host.size() > maxHostNameLength) {
        co_return Result{asio::error::host_not_found, {}};
    }
    const auto shared = shared_;  // the wait may outlast this object
    const auto executor = co_await asio::this_coro::executor;
    const auto waiting = std::make_shared<Waiting>(executor, deadline);
    // Braced: clang 14 has no parenthesised initialisation of aggregates.
    const auto request = std::shared_ptr<Request>(new Request{std::move(host), std::move(port), waiting, executor});
    shared->enqueue(request);
    co_await waiting->wake.async_wait(nothrowAwaitable);
    shared->endWait(request);
    if (!waiting->answered) {
        co_return Result{asio::error::timed_out, {}};
    }
    co_return Result{waiting->ec, std::move(waiting->endpoints)};
}

}  // namespace bootgate::client
