/*
 * Turns the bytes of one HTTP request into an HttpRequest, through the callbacks Beast's
 * basic_parser makes as it reads. The request line comes first, then one call for each header
 * line, then the body in pieces as they arrive. A callback that sets its error code stops the
 * parse, and the limits, repeated headers and chunked bodies are enforced that way. The header
 * count and the bits of headers seen build up over a single request, and nothing resets them, so
 * each request needs a parser of its own.
 */
#include "station/server/RequestParser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <iterator>

namespace http = boost::beast::http;

namespace {

// Gives RequestError values their texts and keeps their numbers apart from those of Beast's
// errors, which may be the same integers in another category.
class Category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kcw.request"; }
    std::string message(int value) const override {
        switch (static_cast<RequestError>(value)) {
            case RequestError::TooManyHeaderLines:
                return "too many header lines";
            case RequestError::RepeatedHeader:
                return "a header given twice";
        }
        // Reached for a number that is no RequestError. It stands after the switch rather than in
        // a default, so that a compiler can warn when a new enumerator has no text.
        return "a malformed request";
    }
};

// Pairs the number with this category. RequestError is not registered as an error code enum, so it
// does not convert by itself.
boost::system::error_code made(RequestError error) {
    return {static_cast<int>(error), RequestErrorCategory()};
}

}  // namespace

const boost::system::error_category& RequestErrorCategory() {
    // There must be one instance for the whole program, because error codes hold a pointer to
    // their category and a category without an id is compared by its address. Being local, it is
    // made on first use, so code that runs during static initialization can call this too.
    static const Category category;
    return category;
}

// Both base limits must be set before the first byte is parsed. Beast holds the header limit in 32
// bits, so `headerBytes` has to fit in them.
RequestParser::RequestParser(const RequestLimits& limits) : limits_(limits) {
    header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    body_limit(limits.bodyBytes);
}

// The views point into the buffer being parsed and do not outlive the call, hence the copies. The
// method is kept as text, so one Beast has no verb for still arrives as it was sent.
void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int,
                                    error_code&) {
    request_.method = std::string(method);
    request_.target = std::string(target);
}

// The base class declares this pure virtual, so it needs a body even though a parser for requests
// does not call it.
void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
    ec = http::error::bad_method;  // a request parser meets no status line
}

// Runs once for each header line. The line is counted first, then kept if it is in the table
// below, and otherwise dropped without an error.
void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value,
                                  error_code& ec) {
    // Lines that are not kept count too, so a flood of unknown headers is also stopped. With the
    // default of 64, the 64th line passes and the 65th ends the parse.
    if (++lines_ > limits_.headerLines) {
        ec = made(RequestError::TooManyHeaderLines);
        return;
    }
    struct Kept {
        http::field field;
        const char* name;  // for those Beast has no name of its own for
        std::string HttpRequest::*member;
    };
    // A row's position is also its bit in `seen_`, so the table may not have more rows than an
    // unsigned has bits. Keeping another header takes a string member in HttpRequest and a row
    // here.
    static const Kept kept[] = {
        {http::field::host, nullptr, &HttpRequest::host},
        {http::field::origin, nullptr, &HttpRequest::origin},
        {http::field::authorization, nullptr, &HttpRequest::authorization},
        {http::field::cookie, nullptr, &HttpRequest::cookie},
        {http::field::content_encoding, nullptr, &HttpRequest::contentEncoding},
        {http::field::unknown, "Last-Event-ID", &HttpRequest::lastEventId},
        {http::field::unknown, "X-Forwarded-For", &HttpRequest::forwardedFor},
    };
    for (std::size_t i = 0; i < std::size(kept); ++i) {
        // Header names do not depend on case. Beast has already seen to that for the names it
        // knows. A row with a name of its own is compared as text, and only when Beast reports the
        // field as unknown.
        const bool match = kept[i].name ? name == http::field::unknown &&
                                              boost::beast::iequals(nameText, kept[i].name)
                                        : name == kept[i].field;
        if (!match) continue;
        // The bit is tested rather than the member, because a header with an empty value leaves
        // its member empty and a second one would slip through. Cookie is row 3: the first sets
        // bit value 8, the second finds it set and ends the parse.
        if (seen_ & (1u << i)) {
            ec = made(RequestError::RepeatedHeader);
            return;
        }
        seen_ |= 1u << i;
        request_.*kept[i].member = std::string(value);
        return;
    }
}

// Called as often as body bytes arrive, so the limit is held against the sum, not the single
// piece. With 4000 bytes kept and a limit of 4096, 96 more fit and 97 are refused whole. The
// result tells Beast how many bytes were taken.
std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
    if (request_.body.size() + body.size() > limits_.bodyBytes) {
        ec = http::error::body_limit;
        return 0;
    }
    request_.body.append(body.data(), body.size());
    return body.size();
}

// Setting the error at the first chunk header stops the parse before any chunk data could reach
// the body.
void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) {
    ec = http::error::bad_transfer_encoding;  // refused before: never read
}

// Pure virtual in the base, so it must be here. It takes no bytes and fails like the chunk header
// does.
std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view, error_code& ec) {
    ec = http::error::bad_transfer_encoding;
    return 0;
}
