/*
 * Runs the browser sign-in from link code to stored session, plus the account fetch and the
 * sign-out. start_sign_in claims ctx.signing_in, shows the confirm code and spawns sign_in_poll,
 * which repeats poll_once until it has a session, the link expires or the deadline passes. The
 * session goes into State before refresh_account runs, because that function gets its token
 * through ctx_session. SignInEnd gives the claim back when the poll ends or could not be started.
 * Locks are held for short blocks only, not across a request or a report.
 */
#include "api/sign_in.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "api/http_client.h"
#include "api/redact.h"
#include "api/requests.h"
#include "api/session.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/wake.h"
#include "context/ctx.h"

namespace qv {

namespace {

// Time limit of one poll request and of the account fetch, so a hung request
// can never keep a sign-in running for good.
constexpr std::chrono::milliseconds SIGN_IN_REQUEST_LIMIT{60'000};
constexpr std::chrono::milliseconds ACCOUNT_LIMIT{60'000};

// Ends a sign-in on every path out of the poll, exceptions included.
class SignInEnd {
  public:
    // Construct it only after signing_in was claimed, since the destructor clears the flag
    // unconditionally.
    explicit SignInEnd(Ctx& ctx) : ctx_(ctx) {}
    ~SignInEnd() {
        // Comes before signing_in is cleared: from then on a new start_sign_in may store its own
        // confirm code, which a later reset would wipe. The temporary lock ends with this
        // statement, so the reports below run without it.
        ctx_.ui.lock()->confirm_code.reset();
        ctx_.signing_in.store(false);
        status_notice(ctx_);
        report_menu_changed(ctx_);
    }
    SignInEnd(const SignInEnd&) = delete;
    SignInEnd& operator=(const SignInEnd&) = delete;

  private:
    Ctx& ctx_;
};

// One poll: a session when approved, nothing while not yet approved, or the
// error to log.
struct PollAnswer {
    std::optional<Session> session;
    std::optional<ApiError> error;
};

PollAnswer poll_once(const std::string& link_code) {
    HttpRequest request;
    request.method = "POST";
    request.url = api_base() + "/api/desktop/token";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = nlohmann::json{{"code", link_code}}.dump();
    request.time_limit = SIGN_IN_REQUEST_LIMIT;
    request.stay_on_origin = true;  // a session only from the service itself
    Result<HttpResponse> answer = HTTP_CLIENT->send(std::move(request));
    if (!answer) {
        return {std::nullopt, api_error_from_transport(fail(answer.error()))};
    }
    // Checked before the status, so a 200 from another host is never read as a session.
    if (answer->left_origin()) {
        return {std::nullopt, ApiError::other("redirected to another host")};
    }
    switch (answer->status()) {
        case 200: {
            Result<std::string> bytes = answer->read_all();
            if (!bytes) {
                return {std::nullopt, api_error_from_transport(fail(bytes.error()))};
            }
            Result<Session> session = read_session(*bytes);
            if (!session) {
                // This text ends up in the log and the answer it describes carries tokens, hence
                // without_quoted_values.
                return {std::nullopt,
                        ApiError::other("token answer: " + without_quoted_values(session.error()))};
            }
            return {std::move(session).value(), std::nullopt};
        }
        case 202:
        // Counts as not yet approved, like 202: nothing is logged and polling goes on.
        case 404:
            return {};
        case 410:
            // The status travels with the error because sign_in_poll tells an expired link from
            // retryable errors by it.
            return {std::nullopt, ApiError::other("link expired", 410)};
        default:
            return {std::nullopt,
                    ApiError::other("link check failed (" + std::to_string(answer->status()) + ")",
                                    answer->status())};
    }
}

}  // namespace

Result<std::string> make_link_code() {
    unsigned char bytes[16];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        // May deliver fewer bytes than asked for, so each round requests only the rest, behind
        // what is already there.
        const ssize_t got = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(std::string("no random bytes: ") + std::strerror(errno));
        }
        have += static_cast<std::size_t>(got);
    }
    // Keeps the low four bits: 0xab becomes 0x4b, so the 13th hex digit is always 4.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits: 0xff becomes 0xbf, so the 17th hex digit is 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 10
    static constexpr char digits[] = "0123456789abcdef";
    std::string code;
    for (const unsigned char b : bytes) {
        code += digits[b >> 4];
        code += digits[b & 0x0f];
    }
    return code;
}

std::string confirm_code(std::string_view link_code) {
    std::string code;
    for (const char c : link_code.substr(0, 6)) {
        code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Codes of up to three characters get no dash; "3f9a" gives "3F9-A".
    if (code.size() > 3) {
        code.insert(3, "-");
    }
    return code;
}

void start_sign_in(const std::shared_ptr<Ctx>& ctx) {
    // Tests and claims in one atomic step, so of two simultaneous calls only one goes on.
    if (ctx->signing_in.exchange(true)) {
        return;
    }
    Result<std::string> code = make_link_code();
    if (!code) {
        log(*ctx, "sign-in: " + code.error());
        ctx->signing_in.store(false);
        return;
    }
    const std::string base = api_base();
    // Only the last four characters: the code signs this computer in.
    log(*ctx,
        "sign-in: opened " + base + "/desktop/link (code …" + code->substr(code->size() - 4) + ")");
    report_open_in_browser(*ctx, base + "/desktop/link?code=" + *code);
    const std::string confirm = confirm_code(*code);
    ctx->ui.lock()->confirm_code = confirm;
    report_status(*ctx, "Confirm code " + confirm + " in your browser");
    // The task's copy of the shared_ptr keeps Ctx alive while it runs. The code is moved away
    // here, so its uses all come earlier.
    const Result<void> started = spawn_task(
        "sign-in",
        [ctx, code = std::move(code).value()]() mutable { sign_in_poll(ctx, std::move(code)); });
    if (!started) {
        log(*ctx, "sign-in: " + started.error());
        // sign_in_poll never ran, so its cleanup is done here, when this object leaves the block.
        SignInEnd end(*ctx);
    }
}

void sign_in_poll(const std::shared_ptr<Ctx>& ctx, std::string link_code) {
    // Declared first and so destroyed last: signing_in stays set until the account fetch below is
    // over.
    SignInEnd end(*ctx);
    Clock& clock = process_clock();
    const std::uint64_t deadline = clock.mono_ms() + SIGN_IN_DEADLINE_MS;
    std::optional<Session> session;
    // Tested only before the wait, so a round begun at 599 s still sleeps and polls once more.
    while (clock.mono_ms() < deadline) {
        clock.sleep_ms(SIGN_IN_POLL_MS, &SIGN_IN_WAKE);
        PollAnswer answer = poll_once(link_code);
        if (answer.session) {
            session = std::move(answer.session);
            break;
        }
        // Errors other than 410 are just logged; a network failure costs one round, not the
        // sign-in.
        if (answer.error) {
            log(*ctx, "sign-in: " + answer.error->to_string());
            if (answer.error->kind == ApiError::Kind::Other && answer.error->status == 410) {
                break;  // the link expired
            }
        }
    }
    if (!session) {
        log(*ctx, "sign-in: gave up (not approved within 10 minutes)");
        return;
    }
    log(*ctx, "signed in as " + log_excerpt(session->email.value_or("?")));
    {
        // The block frees the State lock before refresh_account, which takes it again through
        // fresh_session.
        auto state = ctx->state.lock();
        state->session = std::move(session);
        state.save();
    }
    ctx->retry_now.lock()->insert("*");
    LESSONS_WAKE.notify();
    refresh_account(*ctx);
    report_signed_in(*ctx);
}

void refresh_account(Ctx& ctx) {
    // May itself refresh the tokens, and a refused session has already been dropped and reported
    // when this returns nothing.
    const std::optional<Session> session = ctx_session(ctx);
    if (!session) {
        return;
    }
    ApiResult<HttpResponse> answer = api_get(session->access_token, "/api/me", ACCOUNT_LIMIT);
    if (!answer) {
        log(ctx, "account: " + answer.error().to_string());
        return;
    }
    Result<std::string> bytes = answer->read_all();
    if (!bytes) {
        log(ctx, "account: " + api_error_from_transport(fail(bytes.error())).to_string());
        return;
    }
    Result<Account> account = read_account(*bytes);
    if (!account) {
        log(ctx, "account: " + account.error());
        return;
    }
    ctx.ui.lock()->account = std::move(account).value();
}

void sign_out_now(Ctx& ctx) {
    {
        auto state = ctx.state.lock();
        // A token refresh still under way cannot bring the session back, since save_state_locked
        // stores only over a matching refresh token.
        state->session.reset();
        state.save();
    }
    {
        auto ui = ctx.ui.lock();
        ui->account.reset();
        ui->lessons.clear();
        ui->lessons_loaded = false;
    }
    log(ctx, "signed out");
    status_notice(ctx);
    report_menu_changed(ctx);
}

}  // namespace qv
