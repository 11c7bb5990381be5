/*
 * Checks the scripted HTTP peer through a real client: answers come in order, the last one
 * repeats, an unscripted route gives 404, and each request is recorded.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/fake_service.h"

namespace qv::testing {
namespace {

TEST(FakeService, AnswersInTurnAndRecords) {
    FakeService service;
    service.on("POST", "/api/jobs", {{503, ""}, {200, R"({"id":"j1"})"}});
    httplib::Client client("127.0.0.1", service.port());
    EXPECT_EQ(client.Post("/api/jobs?x=1", "{}", "application/json")->status, 503);
    EXPECT_EQ(client.Post("/api/jobs", "{}", "application/json")->body, R"({"id":"j1"})");
    EXPECT_EQ(client.Post("/api/jobs", "{}", "application/json")->status, 200);  // last repeats
    EXPECT_EQ(client.Get("/elsewhere")->status, 404);
    const auto seen = service.requests();
    // The 404 request is in the record too, so three posts and one get make 4.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].query, "x=1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(service.count("POST", "/api/jobs"), 3u);
}

}  // namespace
}  // namespace qv::testing
