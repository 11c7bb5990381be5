#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shortcut_text.h"

namespace qv::shell {
namespace {

// Each desktop's binding reads the shortcut through this parser: what it
// refuses no desktop binds, and the modifiers keep the order written.
TEST(ShortcutText, ModifiersByNameInAnyCaseThenOneLetterKey) {
    using M = ShortcutText::Modifier;
    struct Case {
        std::string text;
        bool accepted;
        std::vector<M> modifiers;
        char key;
    };
    const std::vector<Case> cases = {
        {"alt+super+KeyL", true, {M::Alt, M::Super}, 'l'},
        {"Super+ALT+KeyL", true, {M::Super, M::Alt}, 'l'},
        {"option+cmd+KeyA", true, {M::Alt, M::Super}, 'a'},
        {"command+meta+KeyZ", true, {M::Super, M::Super}, 'z'},
        {"ctrl+Control+shift+KeyQ", true, {M::Ctrl, M::Ctrl, M::Shift}, 'q'},
        {"KeyL", true, {}, 'l'},
        {"KeyL+alt", true, {M::Alt}, 'l'},
        {"alt+KeyL+", true, {M::Alt}, 'l'},  // a trailing "+" adds no part
        {"alt+super", false, {}, 0},         // no key
        {"", false, {}, 0},
        {"alt+Keyl", false, {}, 0},    // the letter is upper case
        {"alt+keyL", false, {}, 0},    // "Key" as written
        {"alt+KeyLL", false, {}, 0},   // one letter
        {"alt+Key1", false, {}, 0},    // a letter
        {"KeyA+KeyB", false, {}, 0},   // one key
        {"alt++KeyL", false, {}, 0},   // an empty part
        {"+alt+KeyL", false, {}, 0},   // an empty part
        {"hyper+KeyL", false, {}, 0},  // no such modifier
        {"alt+ KeyL", false, {}, 0},   // no blanks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_shortcut_text(c.text);
        ASSERT_EQ(parsed.has_value(), c.accepted);
        if (parsed) {
            EXPECT_EQ(parsed->modifiers, c.modifiers);
            EXPECT_EQ(parsed->key, c.key);
        }
    }
}

}  // namespace
}  // namespace qv::shell
