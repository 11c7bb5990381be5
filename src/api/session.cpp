#include "api/session.h"

#include <limits>

#include "api/http_client.h"
#include "api/redact.h"
#include "api/requests.h"
#include "base/clock.h"
#include "base/json_doc.h"
#include "context/ctx.h"

namespace qv {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Removes the session from State, saves and logs; with
// `only_if_refresh_token`, only while the stored session still carries it (a
// sign-in that stored a new session meanwhile keeps it). True when removed.
bool remove_session(Ctx& ctx, const std::string* only_if_refresh_token) {
    {
        auto state = ctx.state.lock();
        if (only_if_refresh_token != nullptr &&
            (!state->session || state->session->refresh_token != *only_if_refresh_token)) {
            return false;
        }
        state->session.reset();
        state.save();
    }
    log(ctx, "session no longer valid; signed out");
    return true;
}

// What the user sees of a refused session. Waits for the main thread (status
// line), so no lock may be held here, refresh_lock included.
void show_signed_out(Ctx& ctx) {
    {
        // As after a sign-out: the next account's first fetch only records
        // statuses, so it cannot notify every lesson it ever finished.
        auto ui = ctx.ui.lock();
        ui->lessons.clear();
        ui->lessons_loaded = false;
    }
    report_status(ctx, "Signed out \u2014 sign in again to keep uploading");
    report_menu_changed(ctx);
}

}  // namespace

Result<Refreshed> read_refreshed(std::string_view bytes) {
    Result<JsonValue> document = parse_json_strict(bytes);
    if (!document) {
        return fail(document.error());
    }
    RecordReader r(*document, "struct Refreshed",
                   {"access_token", "refresh_token", "expires_at", "expires_in"});
    Refreshed refreshed;
    r.required(0, refreshed.access_token, text_from_json);
    r.required(1, refreshed.refresh_token, text_from_json);
    r.optional(2, refreshed.expires_at, u64_from_json);
    r.optional(3, refreshed.expires_in, u64_from_json);
    return r.finish(std::move(refreshed));
}

ApiResult<Session> request_refresh(const Session& session) {
    std::string base = session.supabase_url;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    HttpRequest request;
    request.method = "POST";
    request.url = base + "/auth/v1/token?grant_type=refresh_token";
    request.headers = {{"apikey", session.anon_key}, {"Content-Type", "application/json"}};
    request.body = compact_json(nlohmann::json{{"refresh_token", session.refresh_token}});
    request.time_limit = REFRESH_LIMIT;
    request.stay_on_origin = true;  // new tokens only from the auth service itself
    Result<HttpResponse> answer = HTTP_CLIENT->send(std::move(request));
    if (!answer) {
        return ApiError::no_network();
    }
    if (answer->left_origin()) {
        return ApiError::other("redirected to another host");
    }
    const std::uint16_t status = answer->status();
    if (status == 400 || status == 401) {
        return ApiError::signed_out();
    }
    if (is_server_error(status)) {
        return ApiError::server_trouble(status);
    }
    if (status < 200 || status > 299) {
        return ApiError::other("token refresh " + status_with_reason(status), status);
    }
    Result<std::string> bytes = answer->read_all();
    if (!bytes) {
        return api_error_from_transport(fail(bytes.error()));
    }
    Result<Refreshed> read = read_refreshed(*bytes);
    if (!read) {
        return ApiError::other("token refresh answer: " + without_quoted_values(read.error()));
    }
    Session renewed = session;
    renewed.access_token = read->access_token;
    renewed.refresh_token = read->refresh_token;
    if (read->expires_at) {
        renewed.expires_at = *read->expires_at;
    } else {
        renewed.expires_at =
            saturating_add(unix_now_secs(), read->expires_in.value_or(ASSUMED_LIFETIME_SECS));
    }
    return renewed;
}

ApiResult<Session> fresh_session(Ctx& ctx) {
    {
        auto state = ctx.state.lock();
        if (!state->session) {
            return ApiError::signed_out();
        }
        if (state->session->expires_at > saturating_add(unix_now_secs(), SESSION_MARGIN_SECS) &&
            !ctx.force_refresh.load()) {
            return *state->session;
        }
    }

    // One refresh at a time, held until the result is given: whoever waited
    // here looks again, since the one before may have refreshed the tokens or
    // dropped the refused session already.
    std::unique_lock refreshing(ctx.refresh_lock);
    Session session;
    {
        auto state = ctx.state.lock();
        if (!state->session) {
            return ApiError::signed_out();
        }
        session = *state->session;
    }
    const std::string sent_refresh_token = session.refresh_token;
    if (ctx.force_refresh.exchange(false)) {
        session.expires_at = 0;
    }
    if (session.expires_at > saturating_add(unix_now_secs(), SESSION_MARGIN_SECS)) {
        return session;
    }

    ApiResult<Session> renewed = request_refresh(session);
    if (renewed) {
        if (save_state_locked(ctx, sent_refresh_token, *renewed)) {
            return std::move(renewed).value();
        }
        return ApiError::signed_out();
    }
    const ApiError error = renewed.error();
    if (error.kind == ApiError::Kind::SignedOut) {
        // Dropped before the next waiter looks, so the refused token is
        // never sent again; what the user sees waits for the main thread,
        // so it comes after the lock.
        const bool dropped = remove_session(ctx, &sent_refresh_token);
        refreshing.unlock();
        if (dropped) {
            show_signed_out(ctx);
        }
        return ApiError::signed_out();
    }
    log(ctx, "token refresh failed (" + error.to_string() + "); will retry");
    if (error.kind == ApiError::Kind::ServerTrouble) {
        return error;
    }
    return ApiError::no_network();
}

std::optional<Session> ctx_session(Ctx& ctx) {
    ApiResult<Session> session = fresh_session(ctx);
    if (!session) {
        return std::nullopt;
    }
    return std::move(session).value();
}

bool save_state_locked(Ctx& ctx, const std::string& sent_refresh_token, const Session& refreshed) {
    auto state = ctx.state.lock();
    bool stored = false;
    if (state->session && state->session->refresh_token == sent_refresh_token) {
        state->session = refreshed;
        stored = true;
    }
    state.save();
    return stored;
}

void drop_invalid_session(Ctx& ctx, const std::string* sent_refresh_token) {
    if (remove_session(ctx, sent_refresh_token)) {
        show_signed_out(ctx);
    }
}

}  // namespace qv
