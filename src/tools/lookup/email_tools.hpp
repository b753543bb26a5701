// File: tools/lookup/email_tools.hpp
//
// The two tools over the upstream e-mail verification service:
//   - EmailVerificationTool, "email_verification": the full verification
//     record of one address (syntax, MX, SMTP, disposable, free-provider and
//     catch-all checks), the check flags under their descriptive names;
//   - DisposableEmailCheckTool, "disposable_email_check": asks for the
//     disposable check only and answers with a small fixed record,
//     {"checkedAt","domain","email","isDisposable"}, nothing else of the
//     upstream's record.
//
//   tools::DisposableEmailCheckTool tool(client);
//   tool.Handle(ctx, req);  // {"email":"a@tempmail.example"}: "isDisposable":true
#pragma once

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct EmailVerificationSpec;
struct DisposableEmailCheckSpec;
}  // namespace detail

using EmailVerificationTool = LookupTool<detail::EmailVerificationSpec>;
using DisposableEmailCheckTool = LookupTool<detail::DisposableEmailCheckSpec>;
extern template class LookupTool<detail::EmailVerificationSpec>;
extern template class LookupTool<detail::DisposableEmailCheckSpec>;

}  // namespace velloran::tools
