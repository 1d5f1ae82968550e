"""The C++ test files of tests/cpp/ link into one program, so a helper, fixture
or constant that two files define under the same name would be one entity
with two definitions: a link error at best, and silently one of the two
bodies for both files when the definitions are inline (a class's member
functions, a template). Each file therefore keeps everything it defines,
apart from its TEST bodies, in an anonymous namespace (or makes it static);
what files share lives in a header of tests/cpp/. This reads every test file
and names what it defines outside one."""
import pathlib
import re

import pytest

CPP_TESTS = pathlib.Path(__file__).resolve().parent / "cpp"

# Statements at file scope that define nothing with external linkage.
HARMLESS = re.compile(r"^(using\b|static\b|static_assert\b|namespace \w+ = |"
                      r"INSTANTIATE_TEST_SUITE_P\b|template\s*<>\s*struct\b)")
TEST_MACRO = re.compile(r"\b(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(")


def strip(src):
    """The text without comments, string and character literals, and
    preprocessor lines."""
    src = re.sub(r'R"(\w*)\((.*?)\)\1"', '""', src, flags=re.S)
    src = re.sub(r"//[^\n]*", "", src)
    src = re.sub(r"/\*.*?\*/", "", src, flags=re.S)
    src = re.sub(r'"(\\.|[^"\\\n])*"', '""', src)
    src = re.sub(r"'(\\.|[^'\\\n])*'", "''", src)
    return re.sub(r"^\s*#[^\n]*", "", src, flags=re.M)


def shared_definitions(src):
    """What the file defines outside an anonymous namespace, a function body
    or a TEST: the head of each such definition or declaration."""
    # Each open brace is "anon" (anonymous namespace), "named" (a named
    # namespace: its contents are still shared) or "body" (anything else).
    stack, text, found = [], "", []
    for ch in strip(src):
        if ch == "{":
            head = " ".join(text.split())
            if re.search(r"(^|\s)(inline\s+)?namespace$", head):
                kind = "anon"
            elif re.search(r"(^|\s)namespace [\w:]+(\s+inline\s+\w+)?$", head) or \
                    re.search(r"(^|\s)namespace \w+::inline \w+$", head):
                kind = "named"
            else:
                kind = "body"
                if not stack or all(k == "named" for k in stack):
                    if not TEST_MACRO.search(head) and not HARMLESS.match(head):
                        found.append(head)
            stack.append(kind)
            text = ""
        elif ch == "}":
            if stack:
                stack.pop()
            text = ""
        elif ch == ";":
            head = " ".join(text.split())
            if head and (not stack or all(k == "named" for k in stack)) and \
                    not HARMLESS.match(head):
                found.append(head)
            text = ""
        else:
            text += ch
    return found


def test_the_reader_finds_what_a_file_shares():
    src = """
    #include "x.h"
    namespace { struct Kept { int f() { return 1; } }; int helper() { return 2; } }
    static int also_kept() { return 3; }
    using namespace tolvane;
    namespace fs = std::filesystem;
    struct Shared { int f() { return 4; } };
    namespace tolvane::inline storage { struct Access { static void g(); }; }
    const char* kText = "{ not a brace }";  // {
    TEST(Suite, Name) { struct Local {}; int x = helper(); (void)x; }
    TEST_F(Fixture, Name) { EXPECT_EQ(1, 1); }
    """
    found = shared_definitions(src)
    assert len(found) == 3, found
    assert found[0] == "struct Shared"
    assert found[1] == "struct Access"
    assert found[2].startswith("const char* kText")


@pytest.mark.parametrize("path", sorted(CPP_TESTS.glob("*_test.cc")), ids=lambda p: p.name)
def test_test_file_keeps_its_definitions_to_itself(path):
    assert shared_definitions(path.read_text()) == []
