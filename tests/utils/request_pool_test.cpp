/*
 * Exercises a request pool through its limits on threads, on running requests per client and on
 * waiting requests, and through close, reopen and join. Handlers that block in a Gate hold threads
 * busy, so a test can fill the queue to a known state before it looks. Tests wait for awaitEntered
 * first, because a submitted request may still be in the queue until a handler has begun it.
 */
#include "core/utils/request_pool.hpp"
#include "tests/support/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

using wek::test::Gate;
using namespace std::chrono_literals;

// The pool's requests expose these fields directly; clientId is what the per-client limits go by.
struct Job {
    std::string clientId;
    std::string payload;
};
using RequestPool = wek::utils::RequestPool<Job>;

static RequestPool::Request request(std::string clientId, std::string payload) {
    RequestPool::Request r;
    r.clientId = std::move(clientId);
    r.payload = std::move(payload);
    return r;
}

TEST(RequestPool, ABurstRunsInFullOnBoundedThreads) {
    std::atomic<int> done{0};
    std::atomic<int> concurrent{0};
    std::atomic<int> peak{0};
    // At most 4 threads, 2 running requests per client and 50 waiting ones.
    RequestPool pool(
        [&](const RequestPool::Request&) {
            const int now = ++concurrent;
            int seen = peak.load();
            // Raises peak to the highest value seen. A failed exchange reloads seen, so the loop
            // ends once this thread has stored its count or another has stored one at least as
            // high.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            --concurrent;
            ++done;
        },
        4, 2, 50);
    // Seven clients with a share of 2 could use 14 threads, so it is the thread limit that holds
    // the peak at 4. Submit waits when the 50 places are taken, so no request is refused.
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(pool.submit(request("c" + std::to_string(i % 7), "")));
    pool.join();
    EXPECT_EQ(done, 5000);
    EXPECT_LE(peak, 4);
    EXPECT_EQ(pool.threadCount(), 0u);  // joined
}

TEST(RequestPool, OneClientsBlockedRequestsLeaveThreadsForOthers) {
    Gate gate;
    // A promise can be set only once, so just one request with a payload other than "block" may be
    // submitted.
    std::promise<void> otherRan;
    RequestPool pool(
        [&](const RequestPool::Request& r) {
            if (r.payload == "block") gate.pass();
            else otherRan.set_value();
        },
        4, 2, 100);
    // Two of the 20 run and 18 wait, well under the 100 places, so no submit blocks here.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.submit(request("slow", "block")));
    ASSERT_TRUE(gate.awaitEntered(2));
    ASSERT_TRUE(pool.submit(request("fast", "go")));
    EXPECT_EQ(otherRan.get_future().wait_for(10s), std::future_status::ready);
    std::size_t slowRunning = 0;
    for (const auto& r : pool.running()) slowRunning += r.clientId == "slow";
    EXPECT_EQ(slowRunning, 2u);  // the slow client holds its share only
    gate.release();
    pool.join();
}

TEST(RequestPool, CloseHandsBackWaitingRequestsAndRefusesNewOnes) {
    Gate gate;
    // Two threads but one running request per client: "0" and "b0" run, and "1" to "4" wait
    // although they came before "b0".
    RequestPool pool([&](const RequestPool::Request&) { gate.pass(); }, 2, 1, 100);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit(request("a", std::to_string(i))));
    ASSERT_TRUE(pool.submit(request("b", "b0")));
    ASSERT_TRUE(gate.awaitEntered(2));
    std::set<std::string> running;
    for (const auto& r : pool.running()) running.insert(r.payload);
    EXPECT_EQ(running, (std::set<std::string>{"0", "b0"}));
    const auto left = pool.close();
    std::set<std::string> waiting;
    for (const auto& r : left) waiting.insert(r.payload);
    EXPECT_EQ(waiting, (std::set<std::string>{"1", "2", "3", "4"}));
    EXPECT_FALSE(pool.submit(request("c", "late")));
    // Both handlers are still held in the gate; close takes back what waits, not what runs.
    EXPECT_FALSE(pool.waitIdle(std::chrono::steady_clock::now() + 20ms));
    gate.release();
    EXPECT_TRUE(pool.waitIdle(std::chrono::steady_clock::now() + 10s));
    pool.reopen();
    EXPECT_TRUE(pool.submit(request("c", "again")));
    pool.join();
}

TEST(RequestPool, AFullQueueMakesSubmitWaitUntilRoomOrClose) {
    Gate gate;
    // One thread and two waiting places.
    RequestPool pool([&](const RequestPool::Request&) { gate.pass(); }, 1, 1, 2);
    ASSERT_TRUE(pool.submit(request("a", "running")));
    // Once "running" has left the queue, q1 and q2 fill both places and q3 is the one that must
    // wait. Without this step q2 could already block.
    ASSERT_TRUE(gate.awaitEntered(1));
    ASSERT_TRUE(pool.submit(request("a", "q1")));
    ASSERT_TRUE(pool.submit(request("a", "q2")));
    auto blocked = std::async(std::launch::async, [&] { return pool.submit(request("a", "q3")); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    gate.release();  // room again
    EXPECT_TRUE(blocked.get());
    pool.join();

    Gate stuck;
    RequestPool full([&](const RequestPool::Request&) { stuck.pass(); }, 1, 1, 1);
    ASSERT_TRUE(full.submit(request("a", "running")));
    ASSERT_TRUE(stuck.awaitEntered(1));
    ASSERT_TRUE(full.submit(request("a", "q1")));
    auto waiting = std::async(std::launch::async, [&] { return full.submit(request("a", "q2")); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    // Only q1 is handed back: q2 never got a place, and its submit reports false instead.
    EXPECT_EQ(full.close().size(), 1u);
    EXPECT_FALSE(waiting.get());  // close wakes a waiting submit
    stuck.release();
    full.join();
}

TEST(RequestPool, AdmitOrRefuseNeverWaitsAndTellsAFullQueueFromAFullClient) {
    Gate gate;
    std::atomic<int> ran{0};
    // One thread, one running request per client, three waiting places in all and two of them per
    // client.
    RequestPool pool(
        [&](const RequestPool::Request&) {
            gate.pass();
            ++ran;
        },
        1, 1, 3, 2);
    using Admission = RequestPool::Admission;
    ASSERT_EQ(pool.admitOrRefuse(request("a", "running")), Admission::Queued);
    ASSERT_TRUE(gate.awaitEntered(1));
    EXPECT_EQ(pool.admitOrRefuse(request("a", "q1")), Admission::Queued);
    EXPECT_EQ(pool.admitOrRefuse(request("a", "q2")), Admission::Queued);
    // Client a has q1 and q2 waiting, its full share, though the queue still has one place; b1
    // then takes that place and c1 finds none.
    EXPECT_EQ(pool.admitOrRefuse(request("a", "q3")), Admission::ClientFull);
    EXPECT_EQ(pool.admitOrRefuse(request("b", "b1")), Admission::Queued);
    EXPECT_EQ(pool.admitOrRefuse(request("c", "c1")), Admission::Full);  // at once, no wait
    gate.release();
    EXPECT_TRUE(pool.waitIdle(std::chrono::steady_clock::now() + 10s));
    // The four are "running", q1, q2 and b1.
    EXPECT_EQ(ran.load(), 4);  // the refused ones never ran
    EXPECT_EQ(pool.admitOrRefuse(request("c", "c2")), Admission::Queued);
    EXPECT_TRUE(pool.waitIdle(std::chrono::steady_clock::now() + 10s));
    pool.close();
    EXPECT_EQ(pool.admitOrRefuse(request("c", "late")), Admission::Closed);
    pool.join();
}
