// An HTTP request as the station's server reads it, bounded before a byte of it is kept: the
// request line and the header block together (`headerBytes`), the number of header lines and the
// body. Only the headers the server looks at are kept; a second one of those makes the request
// malformed (two Hosts, two tokens: which would count?). A body is taken only with a
// Content-Length: a chunked one is never read (the server refuses it before), and nothing is
// decompressed.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>

struct RequestLimits {
    std::size_t headerBytes = 8192;
    std::size_t headerLines = 64;
    std::size_t bodyBytes = 4096;
};

struct HttpRequest {
    std::string method;  // as sent
    std::string target;  // the path and its query
    std::string host, origin, authorization, cookie, lastEventId, contentEncoding;
    std::string forwardedFor;  // X-Forwarded-For, as a proxy in front adds it
    std::string body;
};

// Errors of its own, beside Beast's (header_limit and body_limit among them).
enum class RequestError {
    TooManyHeaderLines = 1,  // 431
    RepeatedHeader,          // 400
};
const boost::system::error_category& RequestErrorCategory();

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    explicit RequestParser(const RequestLimits& limits);
    HttpRequest& Request() { return request_; }

private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                         int version, error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, string_view, error_code& ec) override;
    void on_finish_impl(error_code&) override {}

    const RequestLimits limits_;
    std::size_t lines_ = 0;
    unsigned seen_ = 0;  // which of the kept headers came, one bit each
    HttpRequest request_;
};
