// What Accept-Encoding takes, and the gzip members the answers are sent in.
#include "http/gzip.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/floors.hpp"

// The rows cover letter case, the old name "x-gzip", spaces around the weight and several
// spellings of zero. A named gzip decides over the star whichever comes first, and "gzipped" shows
// that the whole name has to match.
TEST(accept_encoding, gzip_is_taken_when_named_or_starred_without_a_zero_weight) {
    struct Case {
        const char* header;
        bool gzip;
    } cases[] = {
        {"gzip", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"deflate, gzip;q=1.0, *;q=0.5", true},
        {"gzip ; q=0.001", true},
        {"*", true},
        {"br, *;q=0.1", true},
        {"", false},
        {"identity", false},
        {"br, deflate", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"*;q=0", false},
        {"gzip;q=0, *", false},  // named gzip counts over the star
        {"*, gzip;q=0", false},
        {"gzipped", false},
    };
    for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.gzip) << '"' << c.header << '"';
}

TEST(gzip, members_have_no_name_and_no_time_and_expand_to_what_was_compressed) {
    std::mt19937 rng(11);
    std::string varied;
    // About one byte in seven may have any value and the rest are the letters a to d, so the text
    // is partly compressible and also holds zero bytes. The fixed seed makes it the same in each
    // run.
    for (int i = 0; i < 300000; ++i) varied += static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
    // An empty text, one short line and 300000 bytes.
    for (const std::string& content : {std::string(), std::string("nimbrel_load1 0.52\n"), varied}) {
        for (int level : {1, 9}) {
            const std::string member = gzip(content, level);
            // The length 10 is given because the literal holds zero bytes, at which a plain C
            // string would end. The flags and the time are zero, and the same header is expected
            // at both levels.
            EXPECT_EQ(member.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
            EXPECT_EQ(gunzip(member), content) << content.size() << " bytes at level " << level;
        }
    }
}

TEST(gzip, gunzip_refuses_what_is_not_a_whole_plain_gzip_member) {
    EXPECT_THROW(gunzip(""), std::runtime_error);
    EXPECT_THROW(gunzip("not gzip at all, just some text"), std::runtime_error);
    const std::string member = gzip(std::string(5000, 'x') + "the end");
    // Half a member begins with a good header but breaks off before its end, so the error has to
    // come from the missing rest.
    EXPECT_THROW(gunzip(member.substr(0, member.size() / 2)), std::runtime_error);
    std::string wrong_length = member;
    // The text is 5000 + 7 = 5007 bytes, hex 138F. Flipping the lowest bit makes the stored length
    // 5006, while the compressed data stays intact.
    wrong_length[wrong_length.size() - 4] ^= 0x01;  // the stored length's lowest byte
    EXPECT_THROW(gunzip(wrong_length), std::runtime_error);
    std::string named = member;
    named[3] = 0x08;  // a file name follows the header
    EXPECT_THROW(gunzip(named), std::runtime_error);
}

TEST(parted_gzip, every_member_expands_to_its_text_whichever_parts_were_kept) {
    // One compressor serves all the rounds, since what it keeps from earlier calls is what is
    // being tested.
    PartedGzip gzipper;
    std::mt19937 rng(5);
    auto words = [&](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += "nimbrel_disk_size_bytes{disk=\"disk" + std::to_string(rng() % 30) + "\"} " +
                                                      std::to_string(rng()) + "\n";
        return text;
    };
    // Parts as a scrape's sources: some empty (an absent source), one large, the
    // last small; then the same parts again, one or another changed.
    std::vector<std::string> parts = {words(3), "", words(2000), words(1), "", words(5)};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Round 0 takes the parts as they were made. After that one part changes per round: in
        // rounds 4 and 8 it becomes empty, otherwise it gets 0 to 49 new lines.
        if (round > 0) parts[rng() % parts.size()] = round % 4 == 0 ? std::string() : words(rng() % 50);
        std::string text;
        std::vector<TextPart> text_parts;
        for (const auto& part : parts) {
            text += part;
            text_parts.push_back({part});
        }
        const std::string member = gzipper.compress(text_parts);
        EXPECT_EQ(member.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
        // gunzip takes a single whole member, so this also shows that the parts were joined into
        // one member and not sent as several.
        EXPECT_EQ(gunzip(member), text);
        EXPECT_EQ(gzipper.compress(text_parts), member);  // all kept: the same bytes
    }
}

TEST(parted_gzip, a_part_given_as_a_kept_string_is_known_by_it_and_still_by_its_bytes) {
    PartedGzip gzipper;
    // Each call makes a new string object, so equal text can be given under a different pointer.
    auto shared = [](std::string text) { return std::make_shared<const std::string>(std::move(text)); };
    auto disks = shared("nimbrel_disk_ok{disk=\"disk1\"} 1\n");
    auto containers = shared("nimbrel_container_up{name=\"web\"} 1\n");
    std::string kernel = "nimbrel_load1 0.5\n";
    // Captures by reference and builds the parts anew on each call, so it sees what the last step
    // changed.
    auto member_of = [&] {
        // The first and third parts come with the shared string that holds their text; the other
        // two are text alone and can be known only by their bytes.
        const TextPart parts[] = {{*disks, disks}, {kernel}, {*containers, containers}, {"nimbrel_build_info 1\n"}};
        return gzipper.compress(parts);
    };
    // Joined straight from the strings without the compressor, so a part wrongly reused from an
    // earlier step would show as a difference.
    auto expected = [&] { return *disks + kernel + *containers + "nimbrel_build_info 1\n"; };
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // The steps run in order on the same compressor, each starting from what the one before left.
    // In the last one, the disk text returns to its first bytes under a new pointer, after other
    // bytes of the same size.
    const Step steps[] = {
        {"the first", [] {}},
        {"nothing changed", [] {}},
        {"the fresh part changed", [&] { kernel = "nimbrel_load1 0.75\n"; }},
        {"a kept string made again with the same bytes", [&] { disks = shared(std::string(*disks)); }},
        {"a kept string with other bytes", [&] { containers = shared("nimbrel_container_up{name=\"db\"} 0\n"); }},
        {"a kept string with other bytes of the same size", [&] { disks = shared("nimbrel_disk_ok{disk=\"disk2\"} 0\n"); }},
        {"the first bytes back", [&] { disks = shared("nimbrel_disk_ok{disk=\"disk1\"} 1\n"); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const std::string member = member_of();
        EXPECT_EQ(gunzip(member), expected());
        // A second call with nothing changed has to give the same bytes.
        EXPECT_EQ(member_of(), member);
    }
}

// Both rounds pass exactly one part; in the first its text is empty.
TEST(parted_gzip, one_part_or_none_is_a_plain_member) {
    PartedGzip gzipper;
    for (const std::string text : {"", "nimbrel_load1 0.52\n"}) {
        const TextPart part[] = {{text}};
        EXPECT_EQ(gunzip(gzipper.compress(part)), text);
    }
}
