// Reading an Ed25519 key file: one PEM block, its base64 body, and a comparison with the two
// fixed DER forms. Every index is checked against the text's length; nothing is read past it.
#include "image/keyfile.h"

#include <sodium.h>

#include <cstring>

namespace upfw::crypto::keyfile {

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The value of a base64 digit, or -1.
int digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A line of the text: [begin, end), end at its '\n' or at the text's end.
struct Line {
    size_t begin, end;
};

Line line_at(const char *text, size_t n, size_t begin) {
    const void *nl = std::memchr(text + begin, '\n', n - begin);
    return {begin, nl ? static_cast<size_t>(static_cast<const char *>(nl) - text) : n};
}

bool starts_with(const char *text, const Line &l, const char *prefix) {
    const size_t k = std::strlen(prefix);
    return l.end - l.begin >= k && std::memcmp(text + l.begin, prefix, k) == 0;
}

// Whether the line is exactly "-----<word> <label>-----", but for white space at its end (a
// carriage return among it).
bool is_boundary(const char *text, Line l, const char *word, const char *label) {
    while (l.end > l.begin && (text[l.end - 1] == ' ' || text[l.end - 1] == '\t' || text[l.end - 1] == '\r')) --l.end;
    const size_t wn = std::strlen(word), ln = std::strlen(label);
    const size_t want = 5 + wn + 1 + ln + 5;
    if (l.end - l.begin != want) return false;
    const char *p = text + l.begin;
    return std::memcmp(p, "-----", 5) == 0 && std::memcmp(p + 5, word, wn) == 0 && p[5 + wn] == ' ' &&
           std::memcmp(p + 6 + wn, label, ln) == 0 && std::memcmp(p + 6 + wn + ln, "-----", 5) == 0;
}

}  // namespace

bool decode_base64(const char *text, size_t n, unsigned char *out, size_t cap, size_t *len) {
    *len = 0;
    unsigned group[4] = {};
    size_t in_group = 0, padding = 0, done = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_space(c)) continue;
        if (c == '=') {
            // Padding ends the last group: its third or fourth character.
            if (in_group < 2) return false;
            ++padding;
            group[in_group++] = 0;
        } else {
            const int v = digit(c);
            if (v < 0 || padding) return false;
            group[in_group++] = static_cast<unsigned>(v);
        }
        if (in_group < 4) continue;
        // Three bytes a group, less one for each '='; the bits the padding cuts off must be zero.
        if (padding == 1 && (group[2] & 0x3)) return false;
        if (padding == 2 && (group[1] & 0xf)) return false;
        const size_t bytes = 3 - padding;
        if (bytes > cap - done) return false;
        const unsigned long w = (static_cast<unsigned long>(group[0]) << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
        const unsigned char b[3] = {static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 8),
                                    static_cast<unsigned char>(w)};
        std::memcpy(out + done, b, bytes);
        done += bytes;
        in_group = 0;
        // After a padded group nothing more may come: a further '=' starts a group too early,
        // and any digit is refused above.
    }
    if (in_group != 0) return false;
    *len = done;
    return true;
}

bool parse(const char *text, size_t n, Accept accept, Parsed *out) {
    *out = Parsed();
    // The BEGIN line: the first line that starts as one; what comes before it is no concern.
    Line begin{n, n};
    for (size_t at = 0; at < n;) {
        const Line l = line_at(text, n, at);
        if (starts_with(text, l, "-----BEGIN ")) {
            begin = l;
            break;
        }
        at = l.end + 1;
    }
    if (begin.begin == n || begin.end == n) return false;
    const char *label = nullptr;
    bool is_private = false;
    if (accept != kPrivateOnly && is_boundary(text, begin, "BEGIN", "PUBLIC KEY")) {
        label = "PUBLIC KEY";
    } else if (accept != kPublicOnly && is_boundary(text, begin, "BEGIN", "PRIVATE KEY")) {
        label = "PRIVATE KEY";
        is_private = true;
    } else {
        return false;
    }
    // The body, up to the first line that starts with dashes, which must be the matching END.
    const size_t body = begin.end + 1;
    Line end{n, n};
    for (size_t at = body; at < n;) {
        const Line l = line_at(text, n, at);
        if (starts_with(text, l, "-----")) {
            end = l;
            break;
        }
        at = l.end + 1;
    }
    if (end.begin == n || !is_boundary(text, end, "END", label)) return false;
    // A blank line may follow the BEGIN line (where headers would end); anywhere else in the
    // body it ends the body early for the PEM readers that wrote these files, and so it is
    // refused here too.
    for (size_t at = body; at < end.begin;) {
        const Line l = line_at(text, n, at);
        bool blank = true;
        for (size_t i = l.begin; i < l.end && blank; ++i) blank = is_space(static_cast<unsigned char>(text[i]));
        if (blank && at != body) return false;
        at = l.end + 1;
    }

    // One byte more than the larger form, so that a longer body is told from an exact one.
    unsigned char der[kPrivateDerSize + 1];
    size_t len = 0;
    const bool decoded = decode_base64(text + body, end.begin - body, der, sizeof der, &len);
    bool ok = false;
    if (decoded && !is_private && len == kPublicDerSize && std::memcmp(der, kPublicPrefix, sizeof kPublicPrefix) == 0) {
        std::memcpy(out->key, der + sizeof kPublicPrefix, sizeof out->key);
        ok = true;
    } else if (decoded && is_private && len == kPrivateDerSize &&
               std::memcmp(der, kPrivatePrefix, sizeof kPrivatePrefix) == 0) {
        std::memcpy(out->key, der + sizeof kPrivatePrefix, sizeof out->key);
        ok = true;
    }
    sodium_memzero(der, sizeof der);
    out->is_private = ok && is_private;
    return ok;
}

void public_der(const unsigned char (&key)[32], unsigned char (&der)[kPublicDerSize]) {
    std::memcpy(der, kPublicPrefix, sizeof kPublicPrefix);
    std::memcpy(der + sizeof kPublicPrefix, key, sizeof key);
}

}  // namespace upfw::crypto::keyfile
