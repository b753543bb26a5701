/*
 * Supplies the argument tables, checks and parameter mapping from which LookupTool's generic
 * Handle is built for two e-mail tools that call the same upstream operation. In each call the raw
 * JSON is bound into a small argument struct, check() may refuse it, and toParams() turns it into
 * the upstream request. They part at the end: one passes the decoded record on whole, the other
 * reduces it through shape() to a verdict.
 */
#include "tools/lookup/email_tools.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/strings.hpp"
#include "tools/lookup/lookup_tool_impl.hpp"

namespace velloran::tools {

namespace detail {

namespace {

namespace json = boost::json;

// ---- email_verification ----

// An absent check is not sent, so the upstream applies its own default; the
// schema's `true` only advises the client.
struct VerificationArgs {
  std::string email;
  // These five have three states, which flag() maps for the request: true to 1, false to 0, absent
  // to no value. A plain bool would lose the difference between "off" and "not given".
  std::optional<bool> validateDNS;
  std::optional<bool> validateSMTP;
  std::optional<bool> checkCatchAll;
  std::optional<bool> checkFree;
  std::optional<bool> checkDisposable;
};

// ---- disposable_email_check ----

struct DisposableArgs {
  std::string email;
};

// isTrue(): the boolean true, or a string equal to "true" ignoring case.
bool isTrue(const json::value* v) {
  // if_contains() hands over a null pointer when the key is missing, so this test has to come
  // before the pointer is used.
  if (!v) return false;
  if (const bool* b = v->if_bool()) return *b;
  // Text such as "True" or "TRUE" counts as true; "1" and "yes" do not, and a JSON number 1 falls
  // through to the final false.
  if (const json::string* s = v->if_string()) return core::equalsIgnoreCaseAscii(*s, "true");
  return false;
}

}  // namespace

struct EmailVerificationSpec {
  using Args = VerificationArgs;
  static constexpr auto kArgs = args::argTable(
      args::arg("email", &Args::email, args::String{.description = "Email address to verify.", .required = true}),
      args::arg("validate_using_dns", &Args::validateDNS,
                args::Boolean{.description = "Validate using DNS records.", .defaultValue = true}),
      args::arg("validate_using_smtp", &Args::validateSMTP,
                args::Boolean{.description = "Validate using SMTP.", .defaultValue = true}),
      args::arg("check_if_email_is_catch_all", &Args::checkCatchAll,
                args::Boolean{.description = "Check if email is catch-all.", .defaultValue = true}),
      args::arg("check_if_email_is_free", &Args::checkFree,
                args::Boolean{.description = "Check if email is free.", .defaultValue = true}),
      args::arg("check_if_email_is_disposable", &Args::checkDisposable,
                args::Boolean{.description = "Check if email is disposable.", .defaultValue = true}));
  static constexpr ToolText kText{
      .name = "email_verification",
      .title = "Email Verification",
      .description =
          "Verify an email address via syntax check, MX lookup, and SMTP deliverability probe. Also flags "
          "disposable, free-provider, and catch-all addresses. Use this for lead-list hygiene or to gate signup "
          "forms. Do NOT use this to look up the registrant email of a domain (use `whois`) or when you have a "
          "list of >1 email (use `bulk_email_verification`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetEmailVerification;
  static constexpr std::string_view kFailure = "failed to get email verification details";

  // The address itself is the upstream's to judge.
  static core::Error check(Args& a) { return requireText("email", a.email); }

  // A call with just "email" and "validate_using_smtp": false yields ValidateUsingSMTP 0 and
  // leaves the other four options absent.
  static upstream::GetEmailVerificationParams toParams(const Args& a) {
    return {.EmailAddress = a.email,
            .ValidateUsingDNS = flag(a.validateDNS),
            .ValidateUsingSMTP = flag(a.validateSMTP),
            .CheckIfEmailIsCatchAll = flag(a.checkCatchAll),
            .CheckIfEmailIsFree = flag(a.checkFree),
            .CheckIfEmailIsDisposable = flag(a.checkDisposable)};
  }
};

// Handle finds shape() through a requires expression, so a changed name or signature there could
// still compile, and the tool would then answer with the whole upstream record.
struct DisposableEmailCheckSpec {
  using Args = DisposableArgs;
  static constexpr auto kArgs = args::argTable(args::arg(
      "email", &Args::email,
      args::String{.description = "Email address to check (e.g., someone@mailinator.com).", .required = true}));
  static constexpr ToolText kText{
      .name = "disposable_email_check",
      .title = "Disposable Email Check",
      .description =
          "Check whether an email address belongs to a disposable or temporary email provider (such as "
          "Mailinator, Guerrilla Mail or 10 Minute Mail). Returns a boolean verdict and the domain extracted from "
          "the address. Use this for lead-generation hygiene, signup-fraud filtering and free-trial abuse "
          "detection when only the disposable verdict is needed. Do NOT use this for full deliverability or "
          "mailbox-reachability checks \xE2\x80\x94 use `email_verification` instead.",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetEmailVerification;
  static constexpr std::string_view kFailure = "failed to check disposable email";

  static core::Error check(Args& a) { return requireText("email", a.email); }

  // Only the disposable check is asked for; the other four are not sent.
  static upstream::GetEmailVerificationParams toParams(const Args& a) {
    return {.EmailAddress = a.email, .CheckIfEmailIsDisposable = 1};
  }

  // shape(): the verdict record. The domain is what follows the last "@" of
  // the address as sent (empty without one); the verdict reads the record's
  // top-level disposable check, false when it is missing.
  static json::value shape(json::object&& record, const Args& a) {
    const std::size_t at = a.email.rfind('@');
    // checkedAt is this process's clock when the answer is shaped, not a time taken from the
    // record.
    return json::object{
        {"checkedAt", core::formatRFC3339UTC(core::systemClock().now())},
        {"domain", at == std::string::npos ? std::string_view() : std::string_view(a.email).substr(at + 1)},
        {"email", a.email},
        {"isDisposable", isTrue(record.if_contains("isEmailAddressDisposableEmailService"))},
    };
  }
};

}  // namespace detail

// These emit the code that the header's extern template lines promise, and must follow the Spec
// definitions, as Handle needs complete types.
template class LookupTool<detail::EmailVerificationSpec>;
template class LookupTool<detail::DisposableEmailCheckSpec>;

}  // namespace velloran::tools
