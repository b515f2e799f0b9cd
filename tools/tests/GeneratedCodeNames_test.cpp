// The name table against the headers the generated code includes: every name that the server
// stub's and the client's headers (the project's own and the held schemas' generated ones)
// declare in the scopes a schema shares with them, the global namespace and Tamrix::Api, is one
// of the generated code's own names (IsGeneratedCodeName), so that a schema declaring it again is
// refused; and every row the table holds for those headers (HeaderDeclaredNames) is declared by
// them, so that no schema is refused for a name nothing declares. The headers are read as the compiler sees them: preprocessed by the compiler, then
// their namespace-scope declarations taken apart by a small reader (HeaderNames below).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/RpcNames.h"

namespace {

namespace fs = std::filesystem;
using tamrix_gen::NameScope;

// Tokens of preprocessed C++: identifiers, numbers, literals (as one token each) and
// punctuation ("::" one token, every other character its own).
std::vector<std::string> Tokens(std::string const& text) {
    std::vector<std::string> tokens;
    auto const word = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    for (size_t i = 0; i < text.size();) {
        char const c = text[i];
        size_t end = i + 1;
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (word(c)) {
            bool const number = std::isdigit(static_cast<unsigned char>(c));
            while (end < text.size() && (word(text[end]) || (number && text[end] == '\''))) ++end;
            std::string const prefix = text.substr(i, end - i);
            if (end < text.size() && (text[end] == '"' || text[end] == '\'') &&
                (prefix == "u8" || prefix == "u" || prefix == "U" || prefix == "L" ||
                 prefix == "R" || prefix == "u8R" || prefix == "LR")) {
                i = end;  // a literal's prefix
                continue;
            }
        } else if (c == '"' && i > 0 && text[i - 1] == 'R') {
            size_t const open = text.find('(', i);
            std::string const close = ")" + text.substr(i + 1, open - i - 1) + "\"";
            end = text.find(close, open) + close.size();
        } else if (c == '"' || c == '\'') {
            while (end < text.size() && text[end] != c) end += text[end] == '\\' ? 2 : 1;
            ++end;
        } else if (c == ':' && i + 1 < text.size() && text[i + 1] == ':') {
            end = i + 2;
        }
        tokens.push_back(text.substr(i, end - i));
        i = end;
    }
    return tokens;
}

bool IsName(std::string const& t) {
    return !t.empty() && (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_');
}

// The names that `text` (preprocessed C++ of one header) declares in the global namespace and
// in Tamrix::Api: "Name" or "Tamrix.Api.Name". Namespaces, classes, enums and the enumerators of
// unscoped ones, functions, variables, type aliases and using-declarations; a definition of a
// member outside its class (`A::f`) declares nothing new.
class HeaderNames {
public:
    explicit HeaderNames(std::string const& text) : t_(Tokens(text)) { Scope(""); }
    std::set<std::string> names;

private:
    std::string const& At(size_t i) const {
        static std::string const none;
        return i < t_.size() ? t_[i] : none;
    }

    // Index past the group that opens at `i` ("(", "[", "{" or "<").
    size_t Skip(size_t i) const {
        std::string const open = t_[i];
        std::string const close = open == "(" ? ")" : open == "[" ? "]" : open == "{" ? "}" : ">";
        int depth = 0;
        for (; i < t_.size(); ++i) {
            if (t_[i] == open) ++depth;
            if (t_[i] == close && --depth == 0) return i + 1;
            if (open == "<" && (t_[i] == "(" || t_[i] == "{")) i = Skip(i) - 1;
        }
        return i;
    }

    void Add(std::string const& scope, std::string const& name) {
        if (scope == "" || scope == "Tamrix.Api")
            names.insert(scope.empty() ? name : scope + "." + name);
    }

    // Declarations up to the "}" that closes `scope` (the end at the global one).
    void Scope(std::string const& scope) {
        while (i_ < t_.size() && t_[i_] != "}") Declaration(scope);
        ++i_;
    }

    void Declaration(std::string const& scope) {
        std::string const& first = t_[i_];
        if (first == ";") {
            ++i_;
        } else if (first == "namespace" || (first == "inline" && At(i_ + 1) == "namespace")) {
            Namespace(scope);
        } else if (first == "extern" && At(i_ + 1)[0] == '"' && At(i_ + 2) == "{") {
            i_ += 3;
            Scope(scope);  // a linkage block declares into its scope
        } else if (first == "template" && At(i_ + 1) == "<") {  // then what it declares
            i_ = Skip(i_ + 1);
        } else {
            Statement(scope);
        }
    }

    void Namespace(std::string const& scope) {
        if (t_[i_] == "inline") ++i_;
        std::string inner = scope;
        for (++i_; IsName(t_[i_]); i_ += At(i_ + 1) == "::" ? 2 : 1) {
            if (inner == scope) Add(scope, t_[i_]);
            inner += (inner.empty() ? "" : ".") + t_[i_];
        }
        if (t_[i_] == "=") {  // an alias
            while (t_[i_] != ";") ++i_;
            ++i_;
            return;
        }
        ++i_;  // "{"; an unnamed namespace declares into its scope
        Scope(inner);
    }

    // A declaration other than a namespace: up to its ";" or its body.
    void Statement(std::string const& scope) {
        std::vector<size_t> head;  // the tokens at depth 0, attributes left out
        while (i_ < t_.size() && t_[i_] != ";") {
            std::string const& t = t_[i_];
            if (t == "[" && At(i_ + 1) == "[") {
                i_ = Skip(i_);
            } else if (t == "__attribute__" || t == "alignas" || t == "decltype" ||
                       t == "noexcept" || t == "__declspec" || t == "static_assert") {
                if (t == "static_assert") head.clear();
                i_ = At(i_ + 1) == "(" ? Skip(i_ + 1) : i_ + 1;
            } else if (t == "operator") {  // its symbol up to the parameters
                head.push_back(i_++);
                if (t_[i_] == "(") i_ += 2;
                while (t_[i_] != "(") ++i_;
            } else if (t == "{" && Enumerators(scope, head)) {
            } else if (t == "{") {
                i_ = Skip(i_);
                if (!IsType(head)) break;  // a function's body ends it
            } else if (t == "=") {
                head.push_back(i_);
                while (i_ < t_.size() && t_[i_] != ";" && t_[i_] != ",") {
                    i_ = (t_[i_] == "(" || t_[i_] == "{" || t_[i_] == "[") ? Skip(i_) : i_ + 1;
                }
                if (t_[i_] == ",") head.push_back(i_++);
            } else if (t == "(" || t == "[" ||
                       (t == "<" && !head.empty() && IsName(t_[head.back()]))) {
                head.push_back(i_);
                i_ = Skip(i_);
            } else {
                head.push_back(i_++);
            }
        }
        if (i_ < t_.size() && t_[i_] == ";") ++i_;
        Declared(scope, head);
    }

    bool IsType(std::vector<size_t> const& head) const {
        for (size_t k : head) {
            std::string const& t = t_[k];
            if (t == "class" || t == "struct" || t == "union" || t == "enum") return true;
            if (t == "(" || t == "=") return false;
        }
        return false;
    }

    // At the "{" of an unscoped enum: its enumerators are names of the enclosing scope.
    bool Enumerators(std::string const& scope, std::vector<size_t> const& head) {
        if (head.empty() || t_[head[0]] != "enum" || At(head[0] + 1) == "class" ||
            At(head[0] + 1) == "struct") {
            return false;
        }
        size_t const end = Skip(i_);
        for (++i_; i_ < end - 1;) {
            if (IsName(t_[i_])) Add(scope, t_[i_]);
            while (i_ < end - 1 && t_[i_] != ",") {
                i_ = (t_[i_] == "(" || t_[i_] == "{") ? Skip(i_) : i_ + 1;
            }
            ++i_;
        }
        i_ = end;
        return true;
    }

    // The names `head` declares: a class, enum or union's own; else each declarator's, the name
    // before its parameters, its "=", its brackets or its end (`(*f)` for a function pointer).
    void Declared(std::string const& scope, std::vector<size_t> const& head) {
        if (head.empty()) return;
        std::string const& first = t_[head[0]];
        if (first == "using") {
            if (At(head[0] + 1) == "namespace") return;
            size_t const eq = head.size() > 2 && t_[head[2]] == "=" ? 1 : head.size() - 1;
            Add(scope, t_[head[eq]]);
            return;
        }
        if (first == "friend" || first == "static_assert" ||
            (first == "extern" && At(head[0] + 1) == "template")) {
            return;
        }
        size_t start = 0;
        if (IsType(head) && !HasParameters(head)) {
            while (t_[head[start]] != "class" && t_[head[start]] != "struct" &&
                   t_[head[start]] != "union" && t_[head[start]] != "enum") {
                ++start;
            }
            ++start;
            if (t_[head[start]] == "class" || t_[head[start]] == "struct") ++start;
            if (start < head.size() && IsName(t_[head[start]])) Add(scope, t_[head[start]]);
            return;
        }
        // Each declarator up to a "," at depth 0.
        size_t from = 0;
        for (size_t k = 0; k <= head.size(); ++k) {
            if (k < head.size() && t_[head[k]] != ",") continue;
            Declarator(scope, head, from, k);
            from = k + 1;
        }
    }

    bool HasParameters(std::vector<size_t> const& head) const {
        for (size_t k : head) {
            if (t_[k] == "(") return true;
            if (t_[k] == "{") return false;
        }
        return false;
    }

    void Declarator(std::string const& scope, std::vector<size_t> const& head, size_t from,
                    size_t to) {
        for (size_t k = from; k < to; ++k) {
            std::string const& t = t_[head[k]];
            if (t != "(" && t != "=" && t != "[") continue;
            if (t == "(" && k == from) return;
            size_t name = head[k] - 1;
            if (t == "(" && At(head[k] + 1) == "*") {
                name = head[k] + 2;  // (*f)(...)
            } else if (t == "(" && !IsName(t_[name])) {
                return;  // an operator
            }
            if (name > 0 &&
                (t_[name - 1] == "::" || t_[name - 1] == "operator" || t_[name - 1] == "~")) {
                return;  // a member defined outside its class, or an operator
            }
            Add(scope, t_[name]);
            return;
        }
        if (to > from && IsName(t_[head[to - 1]]) && t_[head[to - 1]] != "const" &&
            (to - 1 == from || t_[head[to - 1] - 1] != "::")) {
            Add(scope, t_[head[to - 1]]);
        }
    }

    std::vector<std::string> t_;
    size_t i_ = 0;
};

TEST(HeaderNames, ReadsTheNamesThatDeclarationsDeclare) {
    HeaderNames const h(
        "namespace Tamrix { namespace Api {\n"
        "enum Kind : int { K_A = 1, K_B = (2 << 1), };\n"
        "enum class Scoped { S_A };\n"
        "class Fwd;\n"
        "template <typename T, int N = (3 > 2)> class Box { void f() { int x; } };\n"
        "struct alignas(8) Pod { int a; };\n"
        "constexpr unsigned kOne = 1, kTwo{2};\n"
        "constexpr unsigned fn(unsigned a, unsigned b = 2) { return a + b; }\n"
        "[[nodiscard]] inline int g() noexcept(true);\n"
        "using Alias = Box<int>;\n"
        "using ::Other::Imported;\n"
        "using namespace std;\n"
        "typedef void (*Callback)(int);\n"
        "typedef int Count;\n"
        "void (*pointer)(int);\n"
        "char const text[] = \"a;b{\";\n"
        "inline void Box<int>::f() {}\n"
        "bool operator==(Pod const& a, Pod const& b);\n"
        "static_assert(sizeof(int) == 4, \"\");\n"
        "namespace detail { int hidden; }\n"
        "namespace { int unnamed; }\n"
        "std::function<void(int)> callback;\n"
        "} }\n"
        "namespace Tamrix::Other { int elsewhere; }\n"
        "extern \"C\" { int global_c(void); }\n"
        "namespace zoapi = ::Tamrix;\n"
        "class Global final : public Base<int> { int member; };\n");
    std::set<std::string> const expected = {
        "Tamrix",
        "Tamrix.Api.Kind",
        "Tamrix.Api.K_A",
        "Tamrix.Api.K_B",
        "Tamrix.Api.Scoped",
        "Tamrix.Api.Fwd",
        "Tamrix.Api.Box",
        "Tamrix.Api.Pod",
        "Tamrix.Api.kOne",
        "Tamrix.Api.kTwo",
        "Tamrix.Api.fn",
        "Tamrix.Api.g",
        "Tamrix.Api.Alias",
        "Tamrix.Api.Imported",
        "Tamrix.Api.Callback",
        "Tamrix.Api.Count",
        "Tamrix.Api.pointer",
        "Tamrix.Api.text",
        "Tamrix.Api.detail",
        "Tamrix.Api.unnamed",
        "Tamrix.Api.callback",
        "global_c",
        "zoapi",
        "Global",
    };
    EXPECT_EQ(h.names, expected);
}

std::string Run(std::string const& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
}

// The names that `headers`, and the project's headers and held schemas' headers they include,
// declare in the shared scopes. Each file's lines of the preprocessed text are read on their own:
// the project's headers include others at their top only, outside every namespace.
std::set<std::string> NamesOfHeaders(std::vector<std::string> const& headers) {
    fs::path const probe =
        fs::temp_directory_path() / ("header_names_" + std::to_string(::getpid()) + ".cpp");
    {
        std::ofstream out(probe);
        for (auto const& h : headers) out << "#include \"" << h << "\"\n";
    }
    std::string const text =
        Run(std::string(TAMRIX_CXX) + " -std=c++17 -E -I " + TAMRIX_SOURCE_DIR + " -I " +
            TAMRIX_BINARY_DIR + " -I " + TAMRIX_BINARY_DIR + "/schemas -idirafter " +
            TAMRIX_PROTO_INCLUDE + " " + probe.string());
    fs::remove(probe);
    std::string const source = std::string(TAMRIX_SOURCE_DIR) + "/";
    std::string const schemas = std::string(TAMRIX_BINARY_DIR) + "/schemas/";
    std::map<std::string, std::string> byFile;
    std::string file;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string const line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("# ", 0) == 0) {  // a line marker: # <line> "<file>" ...
            size_t const open = line.find('"');
            file = line.substr(open + 1, line.find('"', open + 1) - open - 1);
        }
        if (line.rfind("#", 0) == 0) continue;
        bool const own = (file.rfind(source, 0) == 0 && file.rfind(TAMRIX_BINARY_DIR, 0) != 0) ||
                         file.rfind(schemas, 0) == 0;
        if (own) byFile[file] += line + "\n";
    }
    std::set<std::string> names;
    for (auto const& [name, lines] : byFile) names.merge(HeaderNames(lines).names);
    return names;
}

void ExpectAllInTheTable(NameScope scope, std::set<std::string> const& names) {
    std::string missing;
    for (auto const& name : names) {
        if (!tamrix_gen::IsGeneratedCodeName(scope, name)) missing += " " + name;
    }
    EXPECT_EQ(missing, "") << "declared by the headers, not in the name table";
}

// The other way round: every row that stands for a name of the headers is still declared by
// them, so that a renamed or removed declaration leaves no refusal behind.
void ExpectAllDeclared(NameScope scope, std::set<std::string> const& names) {
    std::string stale;
    for (auto const& row : tamrix_gen::HeaderDeclaredNames(scope)) {
        if (names.count(row) == 0) stale += " " + row;
    }
    EXPECT_EQ(stale, "") << "in the name table as the headers', declared by none of them";
}

TEST(GeneratedCodeNames, HoldEveryNameTheServerStubsHeadersDeclare) {
    std::set<std::string> const names = NamesOfHeaders({"api/server/services/ZoServiceStub.h"});
    for (char const* known :
         {"ZoApiRouter", "zoapi", "Tamrix", "Tamrix.Api.ZError", "Tamrix.Api.functionUid",
          "Tamrix.Api.Error", "TableStruct_Error_2eproto"}) {
        EXPECT_EQ(names.count(known), 1u) << known;
    }
    ExpectAllInTheTable(NameScope::kServerFile, names);
    ExpectAllDeclared(NameScope::kServerFile, names);
}

TEST(GeneratedCodeNames, HoldEveryNameTheClientsHeadersDeclare) {
    std::set<std::string> const names =
        NamesOfHeaders({"api/client/ClientCall.h", "api/client/RouterClient.h",
                        "api/client/TransportClientTcp.h", "api/client/TransportClientUdp.h"});
    for (char const* known :
         {"Tamrix.Api.ClientCall", "Tamrix.Api.RouterClient", "ZoWaitFor", "Tamrix.Api.Frame"}) {
        EXPECT_EQ(names.count(known), 1u) << known;
    }
    ExpectAllInTheTable(NameScope::kClientFile, names);
    ExpectAllDeclared(NameScope::kClientFile, names);
}

}  // namespace
