#pragma once
// Readers of the server's replies: the reply to a manifest check and the
// reply to a post (upload or publish). Both take the body as received
// (UTF-8 bytes): a body that is not valid UTF-8 is refused with an ERROR
// line, so nothing read from it is ever stored altered. The body is dumped
// at DEBUG with secret values masked (RedactReplyForLog).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct CCheckReply {
    // The reply said success (Status missing or anything but "false").
    bool success = false;
    // On failure: Retry@Delay in milliseconds; 0 when absent, 0 or unreadable.
    int64_t retryDelayMs = 0;
    // The digest of the server's current manifest; empty when ours is current.
    std::wstring crc;
    // The <Manifest> element, tags included, exactly the bytes received:
    // its SHA-1 is the server's Crc.
    bool hasManifest = false;
    std::string manifest;
    // Params present (the server variables are then replaced) and the
    // Param pairs whose Name and Value are both non-empty, in order.
    bool hasParams = false;
    std::vector<std::pair<std::wstring, std::wstring>> params;
};

// True when the reply is a well-formed "Response" document in valid UTF-8
// that says success; `reply` then holds Crc, Manifest and Params. A failure
// reply gives false with its retry delay; anything unreadable false and an
// empty reply.
bool ReadCheckReply(std::string_view body, CCheckReply& reply);

// True when the server accepted the post: with `parse` off always (for a
// body in valid UTF-8); otherwise a well-formed document whose root is
// "Response" and whose Status is not "false" (any case).
bool ReadPostReply(std::string_view body, bool parse);

// The body for a DEBUG line: a well-formed document with the values of
// secret-named attributes and elements, and of Param elements whose Name is
// secret, masked; anything else only as its length.
std::wstring RedactReplyForLog(std::string_view body);
