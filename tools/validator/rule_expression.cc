/*
 * Compiles a small subset of CEL and evaluates it against Protocol Buffers data read through
 * reflection. The subset covers `this`, non-negative integer literals, field selection, has(),
 * size(), `!`, `&&`, `==`, and map literals with indexing. Compile turns the text into tokens,
 * parses them by recursive descent into a Node tree, and keeps that tree in a shared Program. The
 * EvaluateOn* methods bind `this` to a record, a field or one element, walk the tree with
 * Evaluate, and let Outcome map the result to a RuleOutcome. Every failure, whether in parsing or
 * in evaluation, is a kInvalidArgument Status whose text gives the reason.
 */
#include "tools/validator/rule_expression.h"

// An expression is tokenized and parsed once into a tree, which is then
// walked for every evaluation. Values are read through reflection; a record
// is kept by reference, and a repeated or map field as (record, field) that
// only size() measures, so evaluating a rule never copies the lists it
// mentions.
// The parser bounds the nesting, which bounds the evaluator's recursion too.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace validator {

using base::Code;
using base::OkStatus;
using base::Status;
using base::StatusOr;

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Every tokenizing, parsing and evaluation failure below goes through this helper, so all of them
// share one code and differ only in their text.
Status EvalError(std::string text) { return Status(Code::kInvalidArgument, std::move(text)); }

// ---- Values of rule expressions ---------------------------------------------

struct Value;
using MapEntries = std::vector<std::pair<Value, Value>>;

// A tagged value in which only the members that belong to `kind` are meaningful. A default Value
// is the bool false. A copy duplicates `s` and shares `entries` and the pointed-to record.
struct Value {
  enum class Kind { kBool, kInt, kUint, kDouble, kString, kBytes, kMessage, kList, kMap };
  Kind kind = Kind::kBool;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;  // kString, kBytes
  // kMessage: the record. kList, and kMap of a record field: the record
  // that holds `field`.
  const Message* message = nullptr;
  // Null for a map built by a literal; such a map uses `entries` instead.
  const FieldDescriptor* field = nullptr;
  // kMap made by a literal.
  std::shared_ptr<const MapEntries> entries;

  // Leaves `kind` at its default, kBool.
  static Value Bool(bool v) {
    Value out;
    out.b = v;
    return out;
  }
  static Value Int(int64_t v) {
    Value out;
    out.kind = Kind::kInt;
    out.i = v;
    return out;
  }
  static Value Uint(uint64_t v) {
    Value out;
    out.kind = Kind::kUint;
    out.u = v;
    return out;
  }
  static Value Double(double v) {
    Value out;
    out.kind = Kind::kDouble;
    out.d = v;
    return out;
  }
  // Used for both kString and kBytes, which hold their raw bytes in `s` alike; the kind alone
  // tells them apart.
  static Value Text(Kind kind, std::string v) {
    Value out;
    out.kind = kind;
    out.s = std::move(v);
    return out;
  }
  // Keeps the holder by address, so the Value must not outlive the record it reads.
  static Value FieldOf(Kind kind, const Message& holder, const FieldDescriptor* field) {
    Value out;
    out.kind = kind;
    out.message = &holder;
    out.field = field;
    return out;
  }
};

// Used only to build error text. For a message this is its full proto name.
std::string TypeName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return "int";
    case Value::Kind::kUint: return "uint";
    case Value::Kind::kDouble: return "double";
    case Value::Kind::kString: return "string";
    case Value::Kind::kBytes: return "bytes";
    case Value::Kind::kMessage: return v.message->GetDescriptor()->full_name();
    case Value::Kind::kList: return "list";
    case Value::Kind::kMap: return "map";
  }
  // Reached only by a kind outside the enum; it keeps every path returning a value.
  return "?";
}

// The well-known types have their own meaning in CEL (wrappers read as
// nullable scalars, timestamps as times, ...); none of it is implemented,
// so reading one is an error rather than a silently different answer.
StatusOr<Value> MessageValue(const Message& m) {
  const std::string& name = m.GetDescriptor()->full_name();
  // rfind at position 0 is a prefix test. A well-known type such as google.protobuf.Timestamp is
  // rejected, as is any message whose full name starts with this package name.
  if (name.rfind("google.protobuf.", 0) == 0) return EvalError("unsupported type " + name);
  Value out;
  out.kind = Value::Kind::kMessage;
  out.message = &m;
  return out;
}

// int32, int64 and enum widen to kInt, and uint32 and uint64 to kUint. float becomes kDouble. An
// enum yields its number, so values missing from the enum still read. Message values go through
// MessageValue, so well-known types fail here as well.
StatusOr<Value> SingularValue(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return Value::Int(r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64: return Value::Int(r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32: return Value::Uint(r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64: return Value::Uint(r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE: return Value::Double(r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT: return Value::Double(r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_BOOL: return Value::Bool(r->GetBool(m, f));
    case FieldDescriptor::CPPTYPE_ENUM: return Value::Int(r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_STRING:
      return Value::Text(
          f->type() == FieldDescriptor::TYPE_BYTES ? Value::Kind::kBytes : Value::Kind::kString,
          r->GetString(m, f));
    case FieldDescriptor::CPPTYPE_MESSAGE: return MessageValue(r->GetMessage(m, f));
  }
  // Reached only for a cpp_type outside the cases above.
  return EvalError("unsupported field type");
}

// Uses the same kind mapping as SingularValue, for element `index`. The index is not checked, so
// callers must keep it in [0, FieldSize).
StatusOr<Value> ElementValue(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return Value::Int(r->GetRepeatedInt32(m, f, index));
    case FieldDescriptor::CPPTYPE_INT64: return Value::Int(r->GetRepeatedInt64(m, f, index));
    case FieldDescriptor::CPPTYPE_UINT32: return Value::Uint(r->GetRepeatedUInt32(m, f, index));
    case FieldDescriptor::CPPTYPE_UINT64: return Value::Uint(r->GetRepeatedUInt64(m, f, index));
    case FieldDescriptor::CPPTYPE_DOUBLE: return Value::Double(r->GetRepeatedDouble(m, f, index));
    case FieldDescriptor::CPPTYPE_FLOAT: return Value::Double(r->GetRepeatedFloat(m, f, index));
    case FieldDescriptor::CPPTYPE_BOOL: return Value::Bool(r->GetRepeatedBool(m, f, index));
    case FieldDescriptor::CPPTYPE_ENUM: return Value::Int(r->GetRepeatedEnumValue(m, f, index));
    case FieldDescriptor::CPPTYPE_STRING:
      return Value::Text(
          f->type() == FieldDescriptor::TYPE_BYTES ? Value::Kind::kBytes : Value::Kind::kString,
          r->GetRepeatedString(m, f, index));
    case FieldDescriptor::CPPTYPE_MESSAGE: return MessageValue(r->GetRepeatedMessage(m, f, index));
  }
  return EvalError("unsupported field type");
}

// The value of field f of m: a list for a repeated field, a map for a map.
StatusOr<Value> FieldValue(const Message& m, const FieldDescriptor* f) {
  // Maps must be tested first, because a map field is also repeated; in the other order a map
  // would read as a list.
  if (f->is_map()) return Value::FieldOf(Value::Kind::kMap, m, f);
  if (f->is_repeated()) return Value::FieldOf(Value::Kind::kList, m, f);
  return SingularValue(m, f);
}

// Presence, as `required` and has() read it: a repeated field is present
// when it has an element; a singular field when it is set (for a field
// without explicit presence: when it differs from its zero value).
bool IsPresent(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  // Maps are repeated, so a map counts as present once it holds an entry.
  return f->is_repeated() ? r->FieldSize(m, f) > 0 : r->HasField(m, f);
}

bool IsNumber(const Value& v) {
  return v.kind == Value::Kind::kInt || v.kind == Value::Kind::kUint ||
         v.kind == Value::Kind::kDouble;
}

// Exact comparisons of a double with a 64-bit integer: equal only when the
// double is integral and in range.
bool DoubleEqualsInt(double d, int64_t i) {
  // The bounds are -2^63 inclusive and 2^63 exclusive, which is the range where the cast to
  // int64_t is defined. The negated form also rejects NaN. For example 3.0 equals Int(3), 3.5
  // equals nothing, and 1e19 is out of range and so false.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  if (d != std::trunc(d)) return false;
  return static_cast<int64_t>(d) == i;
}

bool DoubleEqualsUint(double d, uint64_t u) {
  // Same test for uint64_t, over [0, 2^64).
  if (!(d >= 0 && d < 18446744073709551616.0)) return false;
  if (d != std::trunc(d)) return false;
  return static_cast<uint64_t>(d) == u;
}

// Precondition: both values are numbers. A negative int never equals a uint, so Int(-1) differs
// from Uint(18446744073709551615) although both have the same bits. The last line handles an int
// or uint `a` with a double `b`.
bool NumbersEqual(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.kind == K::kInt && b.kind == K::kInt) return a.i == b.i;
  if (a.kind == K::kUint && b.kind == K::kUint) return a.u == b.u;
  if (a.kind == K::kDouble && b.kind == K::kDouble) return a.d == b.d;
  if (a.kind == K::kInt && b.kind == K::kUint) return a.i >= 0 && static_cast<uint64_t>(a.i) == b.u;
  if (a.kind == K::kUint && b.kind == K::kInt) return b.i >= 0 && static_cast<uint64_t>(b.i) == a.u;
  if (a.kind == K::kDouble) {
    return b.kind == K::kInt ? DoubleEqualsInt(a.d, b.i) : DoubleEqualsUint(a.d, b.u);
  }
  return a.kind == K::kInt ? DoubleEqualsInt(b.d, a.i) : DoubleEqualsUint(b.d, a.u);
}

// Numbers compare across kinds. Bool, string and bytes compare only with their own kind. A string
// against bytes, or any message, list or map, is an error rather than false.
StatusOr<bool> Equal(const Value& a, const Value& b) {
  if (IsNumber(a) && IsNumber(b)) return NumbersEqual(a, b);
  if (a.kind == b.kind) {
    switch (a.kind) {
      case Value::Kind::kBool: return a.b == b.b;
      case Value::Kind::kString:
      case Value::Kind::kBytes: return a.s == b.s;
      default: break;
    }
  }
  return EvalError("no matching overload for '_==_' applied to (" + TypeName(a) + ", " +
                   TypeName(b) + ")");
}

// Only these kinds may be keys of a map literal; double and bytes keys are rejected before any
// comparison.
bool IsKeyKind(const Value& v) {
  return v.kind == Value::Kind::kBool || v.kind == Value::Kind::kInt ||
         v.kind == Value::Kind::kUint || v.kind == Value::Kind::kString;
}

// Map keys of different kinds never match, except int and uint of the same
// value.
bool KeysEqual(const Value& a, const Value& b) {
  if (IsNumber(a) && IsNumber(b)) return NumbersEqual(a, b);
  if (a.kind != b.kind) return false;
  return a.kind == Value::Kind::kBool ? a.b == b.b : a.s == b.s;
}

// Used for error text only. A string key is shown without quotes, so it can look like a number.
std::string KeyText(const Value& key) {
  switch (key.kind) {
    case Value::Kind::kBool: return key.b ? "true" : "false";
    case Value::Kind::kInt: return std::to_string(key.i);
    case Value::Kind::kUint: return std::to_string(key.u);
    default: return key.s;
  }
}

// A list, or a map of a record field, is measured through reflection. A literal map counts its
// entries, bytes count bytes, and strings count code points.
StatusOr<int64_t> Size(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kList:
      return static_cast<int64_t>(v.message->GetReflection()->FieldSize(*v.message, v.field));
    case Value::Kind::kMap:
      if (v.entries != nullptr) return static_cast<int64_t>(v.entries->size());
      return static_cast<int64_t>(v.message->GetReflection()->FieldSize(*v.message, v.field));
    case Value::Kind::kBytes: return static_cast<int64_t>(v.s.size());
    case Value::Kind::kString: {
      // Code points: every byte that does not continue a UTF-8 sequence.
      int64_t count = 0;
      // A byte with top bits 10 continues a sequence. For example, 0xC3 0xA9 counts as a single
      // code point.
      for (unsigned char c : v.s) count += (c & 0xC0) != 0x80;
      return count;
    }
    default: break;
  }
  return EvalError("no matching overload for 'size' applied to (" + TypeName(v) + ")");
}

// ---- Expressions ------------------------------------------------------------

struct Node {
  // Operand layout: kNot and kSize take one operand; kAnd and kEq take left and right; kIndex
  // takes container then key; kSelect and kHas take the record, with the field name in `name`.
  enum class Op { kThis, kInt, kSelect, kHas, kSize, kNot, kAnd, kEq, kMap, kIndex };
  Op op = Op::kThis;
  int64_t number = 0;  // kInt
  std::string name;    // kSelect, kHas: the field
  // Operands. kSelect, kHas: the record; kMap: key, value, key, value, ...
  std::vector<std::unique_ptr<Node>> args;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr MakeNode(Node::Op op, std::vector<NodePtr> args = {}) {
  auto node = std::make_unique<Node>();
  node->op = op;
  node->args = std::move(args);
  return node;
}

// Tokenize always appends one kEnd token, whose column is one past the end of the text.
struct Token {
  enum class Kind { kEnd, kIdent, kInt, kPunct };
  Kind kind = Kind::kEnd;
  std::string text;
  size_t column = 0;  // 1-based
};

// ASCII only. Any other letter reaches Tokenize's last branch and is reported as an unsupported
// character.
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

StatusOr<std::vector<Token>> Tokenize(const std::string& text) {
  std::vector<Token> tokens;
  size_t pos = 0;
  // Converts a 0-based position into the 1-based column used in messages.
  auto at = [&](size_t p) { return " at column " + std::to_string(p + 1); };
  while (pos < text.size()) {
    char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos;
      continue;
    }
    Token token;
    token.column = pos + 1;
    if (IsIdentStart(c)) {
      size_t end = pos;
      while (end < text.size() && (IsIdentStart(text[end]) || IsDigit(text[end]))) ++end;
      token.kind = Token::Kind::kIdent;
      token.text = text.substr(pos, end - pos);
      pos = end;
    } else if (IsDigit(c)) {
      size_t end = pos;
      while (end < text.size() && IsDigit(text[end])) ++end;
      // A digit run that runs into a letter or '.' is rejected whole, so `1u`, `1.5` and `0x1`
      // fail instead of splitting into separate tokens.
      if (end < text.size() && (IsIdentStart(text[end]) || text[end] == '.')) {
        return EvalError("unsupported literal" + at(pos));
      }
      token.kind = Token::Kind::kInt;
      token.text = text.substr(pos, end - pos);
      // Leading zeros are rejected, so `07` fails while `0` is accepted.
      if (token.text.size() > 1 && token.text[0] == '0') {
        return EvalError("unsupported literal" + at(pos));
      }
      pos = end;
    } else {
      // Two-character operators are matched before single characters. `&&` then becomes one token,
      // and `!=` is reported by name instead of as `!` followed by a bad `=`.
      std::string two = text.substr(pos, 2);
      if (two == "&&" || two == "==") {
        token.text = two;
      } else if (two == "!=" || two == "||" || two == "<=" || two == ">=") {
        return EvalError("unsupported operator '" + two + "'" + at(pos));
      } else if (std::string("!()[]{},:.").find(c) != std::string::npos) {
        token.text = std::string(1, c);
      } else {
        // Quotes land here as well, so string literals cannot be written.
        return EvalError("unsupported character '" + std::string(1, c) + "'" + at(pos));
      }
      token.kind = Token::Kind::kPunct;
      pos += token.text.size();
    }
    tokens.push_back(std::move(token));
  }
  Token end;
  end.column = text.size() + 1;
  tokens.push_back(end);
  return tokens;
}

// Recursive descent over the grammar
//   expr    := eq ('&&' eq)*
//   eq      := unary ('==' unary)*
//   unary   := '!' unary | member
//   member  := primary ('.' IDENT | '[' expr ']')*
//   primary := 'this' | INT | '(' expr ')' | 'has' '(' member '.' IDENT ')'
//            | 'size' '(' expr ')' | '{' [expr ':' expr (',' expr ':' expr)* [',']] '}'
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // The whole input must be consumed. Trailing tokens, as in `this this`, fail at the first one
  // left over.
  StatusOr<NodePtr> ParseAll() {
    HV_ASSIGN_OR_RETURN(NodePtr root, Expr());
    if (Peek().kind != Token::Kind::kEnd) return Unexpected();
    return root;
  }

 private:
  static constexpr int kMaxDepth = 64;

  // Clamps to the final kEnd token, which Tokenize always appends, so looking past the end yields
  // kEnd instead of reading out of range.
  const Token& Peek(size_t ahead = 0) const {
    size_t index = std::min(next_ + ahead, tokens_.size() - 1);
    return tokens_[index];
  }
  bool IsPunct(const char* text, size_t ahead = 0) const {
    return Peek(ahead).kind == Token::Kind::kPunct && Peek(ahead).text == text;
  }
  // Never moves past kEnd. The returned reference stays valid because tokens_ is not changed after
  // construction.
  const Token& Take() {
    const Token& token = Peek();
    if (next_ < tokens_.size() - 1) ++next_;
    return token;
  }
  Status Unexpected() const {
    const Token& token = Peek();
    if (token.kind == Token::Kind::kEnd) return EvalError("unexpected end of expression");
    return EvalError("unexpected '" + token.text + "' at column " + std::to_string(token.column));
  }
  Status Expect(const char* text) {
    if (!IsPunct(text)) return Unexpected();
    Take();
    return OkStatus();
  }

  // Bounds the nesting, and with it the recursion of both the parser and
  // the evaluator.
  class DepthGuard {
   public:
    // Counts each Expr entry and each `!`. Parentheses, brackets, has(), size() and map entries
    // all pass through Expr. With kMaxDepth 64, the 65th nested level fails.
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    bool TooDeep() const { return depth_ > kMaxDepth; }

   private:
    int& depth_;
  };

  // `&&` is left-associative: `a && b && c` parses as And(And(a, b), c).
  StatusOr<NodePtr> Expr() {
    DepthGuard guard(depth_);
    if (guard.TooDeep()) return EvalError("expression nested too deeply");
    HV_ASSIGN_OR_RETURN(NodePtr left, Eq());
    while (IsPunct("&&")) {
      Take();
      HV_ASSIGN_OR_RETURN(NodePtr right, Eq());
      std::vector<NodePtr> args;
      args.push_back(std::move(left));
      args.push_back(std::move(right));
      left = MakeNode(Node::Op::kAnd, std::move(args));
    }
    return left;
  }

  // `==` binds tighter than `&&`, so `a == b && c` is And(Eq(a, b), c). A chain such as `a == b ==
  // c` compares the bool Eq(a, b) with c.
  StatusOr<NodePtr> Eq() {
    HV_ASSIGN_OR_RETURN(NodePtr left, Unary());
    while (IsPunct("==")) {
      Take();
      HV_ASSIGN_OR_RETURN(NodePtr right, Unary());
      std::vector<NodePtr> args;
      args.push_back(std::move(left));
      args.push_back(std::move(right));
      left = MakeNode(Node::Op::kEq, std::move(args));
    }
    return left;
  }

  // `!` binds tighter than `==`, so `!a == b` is Eq(Not(a), b).
  StatusOr<NodePtr> Unary() {
    if (!IsPunct("!")) return Member();
    Take();
    DepthGuard guard(depth_);
    if (guard.TooDeep()) return EvalError("expression nested too deeply");
    HV_ASSIGN_OR_RETURN(NodePtr operand, Unary());
    std::vector<NodePtr> args;
    args.push_back(std::move(operand));
    return MakeNode(Node::Op::kNot, std::move(args));
  }

  // Selections and indexes chain to the left: `this.m[1].x` is Select(Index(Select(This, m), 1),
  // x).
  StatusOr<NodePtr> Member() {
    HV_ASSIGN_OR_RETURN(NodePtr node, Primary());
    while (true) {
      if (IsPunct(".")) {
        Take();
        if (Peek().kind != Token::Kind::kIdent) return Unexpected();
        std::string name = Take().text;
        // Method syntax such as `this.x.size()` is refused; only the function form size(...)
        // exists.
        if (IsPunct("(")) return EvalError("unsupported method call '" + name + "'");
        std::vector<NodePtr> args;
        args.push_back(std::move(node));
        node = MakeNode(Node::Op::kSelect, std::move(args));
        node->name = std::move(name);
      } else if (IsPunct("[")) {
        Take();
        HV_ASSIGN_OR_RETURN(NodePtr index, Expr());
        HV_RETURN_IF_ERROR(Expect("]"));
        std::vector<NodePtr> args;
        args.push_back(std::move(node));
        args.push_back(std::move(index));
        node = MakeNode(Node::Op::kIndex, std::move(args));
      } else {
        return node;
      }
    }
  }

  StatusOr<NodePtr> Primary() {
    const Token& token = Peek();
    if (token.kind == Token::Kind::kInt) {
      std::string digits = Take().text;
      uint64_t value = 0;
      for (char c : digits) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // The check ensures that value * 10 + digit stays within INT64_MAX. 9223372036854775807 is
        // accepted and 9223372036854775808 is rejected. There is no unary minus, so literals are
        // never negative.
        if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) {
          return EvalError("integer literal out of range: " + digits);
        }
        value = value * 10 + digit;
      }
      NodePtr node = MakeNode(Node::Op::kInt);
      node->number = static_cast<int64_t>(value);
      return node;
    }
    if (token.kind == Token::Kind::kIdent) {
      std::string name = Take().text;
      bool call = IsPunct("(");
      // `this(` and a bare `has` or `size` fall through to the errors below.
      if (name == "this" && !call) return MakeNode(Node::Op::kThis);
      if (name == "has" && call) return Has();
      if (name == "size" && call) return SizeCall();
      if (call) return EvalError("unsupported function '" + name + "'");
      return EvalError("undeclared reference to '" + name + "'");
    }
    if (IsPunct("(")) {
      Take();
      HV_ASSIGN_OR_RETURN(NodePtr inner, Expr());
      HV_RETURN_IF_ERROR(Expect(")"));
      return inner;
    }
    if (IsPunct("{")) return MapLiteral();
    return Unexpected();
  }

  // The argument is parsed as a full expression, then its root must be a selection. `has(this)`
  // fails, as does `has(this.a == 1)`.
  StatusOr<NodePtr> Has() {
    Take();  // (
    HV_ASSIGN_OR_RETURN(NodePtr arg, Expr());
    HV_RETURN_IF_ERROR(Expect(")"));
    if (arg->op != Node::Op::kSelect) return EvalError("invalid argument to has() macro");
    // The Select node is retagged in place, keeping its record operand and field name.
    arg->op = Node::Op::kHas;
    return arg;
  }

  StatusOr<NodePtr> SizeCall() {
    Take();  // (
    HV_ASSIGN_OR_RETURN(NodePtr arg, Expr());
    // Gives a specific message for extra arguments, instead of the generic unexpected ','.
    if (IsPunct(",")) return EvalError("size() takes one argument");
    HV_RETURN_IF_ERROR(Expect(")"));
    std::vector<NodePtr> args;
    args.push_back(std::move(arg));
    return MakeNode(Node::Op::kSize, std::move(args));
  }

  // Accepts `{}` and a trailing comma, since the loop re-tests for '}' after each ','. Keys and
  // values may be any expressions; their kinds are checked only during evaluation.
  StatusOr<NodePtr> MapLiteral() {
    Take();  // {
    std::vector<NodePtr> args;
    while (!IsPunct("}")) {
      HV_ASSIGN_OR_RETURN(NodePtr key, Expr());
      HV_RETURN_IF_ERROR(Expect(":"));
      HV_ASSIGN_OR_RETURN(NodePtr value, Expr());
      args.push_back(std::move(key));
      args.push_back(std::move(value));
      if (!IsPunct(",")) break;
      Take();
    }
    HV_RETURN_IF_ERROR(Expect("}"));
    return MakeNode(Node::Op::kMap, std::move(args));
  }

  std::vector<Token> tokens_;
  size_t next_ = 0;
  int depth_ = 0;
};

// Looks the name up on the record's own descriptor, so extensions are not found.
StatusOr<const FieldDescriptor*> FindField(const Value& record, const std::string& name) {
  if (record.kind != Value::Kind::kMessage) {
    return EvalError("cannot select field '" + name + "' from a value of type " + TypeName(record));
  }
  const FieldDescriptor* field = record.message->GetDescriptor()->FindFieldByName(name);
  if (field == nullptr) return EvalError("no such field '" + name + "'");
  return field;
}

// `self` is the value that `this` denotes. Each case evaluates its operands first and returns the
// first error.
StatusOr<Value> Evaluate(const Node& node, const Value& self) {
  switch (node.op) {
    case Node::Op::kThis: return self;
    case Node::Op::kInt: return Value::Int(node.number);
    case Node::Op::kSelect: {
      HV_ASSIGN_OR_RETURN(Value record, Evaluate(*node.args[0], self));
      HV_ASSIGN_OR_RETURN(const FieldDescriptor* field, FindField(record, node.name));
      // FindField has already ensured that record is a message, so dereferencing it is valid.
      return FieldValue(*record.message, field);
    }
    case Node::Op::kHas: {
      HV_ASSIGN_OR_RETURN(Value record, Evaluate(*node.args[0], self));
      HV_ASSIGN_OR_RETURN(const FieldDescriptor* field, FindField(record, node.name));
      // On a list or map field this reports whether it has any element.
      return Value::Bool(IsPresent(*record.message, field));
    }
    case Node::Op::kSize: {
      HV_ASSIGN_OR_RETURN(Value operand, Evaluate(*node.args[0], self));
      HV_ASSIGN_OR_RETURN(int64_t size, Size(operand));
      return Value::Int(size);
    }
    case Node::Op::kNot: {
      HV_ASSIGN_OR_RETURN(Value operand, Evaluate(*node.args[0], self));
      if (operand.kind != Value::Kind::kBool) {
        return EvalError("no matching overload for '!_' applied to (" + TypeName(operand) + ")");
      }
      return Value::Bool(!operand.b);
    }
    // Both operands are evaluated unless the left one is false. `false && <error>` and `<error> &&
    // false` are both false, `<e1> && <e2>` gives e1, and `true && 3` is a type error.
    case Node::Op::kAnd: {
      // A false operand decides, whatever the other one is, an error
      // included; otherwise the first error wins.
      StatusOr<Value> left = Evaluate(*node.args[0], self);
      auto is_false = [](const StatusOr<Value>& v) {
        return v.ok() && v->kind == Value::Kind::kBool && !v->b;
      };
      if (is_false(left)) return Value::Bool(false);
      StatusOr<Value> right = Evaluate(*node.args[1], self);
      if (is_false(right)) return Value::Bool(false);
      for (const StatusOr<Value>* operand : {&left, &right}) {
        if (!operand->ok()) return operand->status();
        if ((*operand)->kind != Value::Kind::kBool) {
          return EvalError("no matching overload for '_&&_' applied to (" + TypeName(**operand) +
                           ")");
        }
      }
      return Value::Bool(true);
    }
    case Node::Op::kEq: {
      HV_ASSIGN_OR_RETURN(Value left, Evaluate(*node.args[0], self));
      HV_ASSIGN_OR_RETURN(Value right, Evaluate(*node.args[1], self));
      HV_ASSIGN_OR_RETURN(bool equal, Equal(left, right));
      return Value::Bool(equal);
    }
    case Node::Op::kMap: {
      auto entries = std::make_shared<MapEntries>();
      for (size_t k = 0; k + 1 < node.args.size(); k += 2) {
        HV_ASSIGN_OR_RETURN(Value key, Evaluate(*node.args[k], self));
        // A key's kind is checked before its value is evaluated.
        if (!IsKeyKind(key)) return EvalError("unsupported key type " + TypeName(key));
        HV_ASSIGN_OR_RETURN(Value value, Evaluate(*node.args[k + 1], self));
        for (const auto& entry : *entries) {
          // Duplicate keys fail when the literal is built, even if they are never indexed. For
          // example, `{1: this, 1: this}` gives "repeated key: 1".
          if (KeysEqual(entry.first, key)) return EvalError("repeated key: " + KeyText(key));
        }
        entries->emplace_back(std::move(key), std::move(value));
      }
      Value map;
      map.kind = Value::Kind::kMap;
      map.entries = std::move(entries);
      return map;
    }
    case Node::Op::kIndex: {
      HV_ASSIGN_OR_RETURN(Value container, Evaluate(*node.args[0], self));
      HV_ASSIGN_OR_RETURN(Value key, Evaluate(*node.args[1], self));
      // Only maps built by a literal can be indexed; indexing a map field, a list or anything else
      // is an error.
      if (container.kind != Value::Kind::kMap || container.entries == nullptr) {
        return EvalError("unsupported index of a value of type " + TypeName(container));
      }
      if (!IsKeyKind(key)) return EvalError("unsupported key type " + TypeName(key));
      for (const auto& entry : *container.entries) {
        if (KeysEqual(entry.first, key)) return entry.second;
      }
      // A missing key is an error, not false, so the rule holding it fails closed.
      return EvalError("no such key: " + KeyText(key));
    }
  }
  // Reached only for an op outside the cases above.
  return EvalError("unsupported expression");
}

// A bool holds when true. A string holds when empty and is kept as the message. Any other kind is
// an error, so for example `size(this)` alone, an int, fails.
StatusOr<RuleOutcome> Outcome(const Node& program, const Value& self) {
  HV_ASSIGN_OR_RETURN(Value result, Evaluate(program, self));
  RuleOutcome outcome;
  if (result.kind == Value::Kind::kBool) {
    outcome.holds = result.b;
  } else if (result.kind == Value::Kind::kString) {
    outcome.holds = result.s.empty();
    outcome.message = std::move(result.s);
  } else {
    return EvalError("the expression gave a value of type " + TypeName(result) +
                     ", not bool or string");
  }
  return outcome;
}

}  // namespace

// Held through a shared_ptr to const, so copies of a RuleExpression share one immutable tree.
struct RuleExpression::Program {
  NodePtr root;
};

RuleExpression::RuleExpression(std::shared_ptr<const Program> program)
    : program_(std::move(program)) {}

// Either the whole text compiles or an error is returned; there is never a partial program.
StatusOr<RuleExpression> RuleExpression::Compile(const std::string& expression) {
  HV_ASSIGN_OR_RETURN(std::vector<Token> tokens, Tokenize(expression));
  Parser parser(std::move(tokens));
  auto program = std::make_shared<Program>();
  HV_ASSIGN_OR_RETURN(program->root, parser.ParseAll());
  return RuleExpression(std::move(program));
}

// A record of a google.protobuf type fails before the tree is walked.
StatusOr<RuleOutcome> RuleExpression::EvaluateOnRecord(const Message& record) const {
  HV_ASSIGN_OR_RETURN(Value self, MessageValue(record));
  return Outcome(*program_->root, self);
}

// `this` is a list for a repeated field, a map for a map field, and otherwise the field's value.
// Through reflection, an unset singular message reads as its default instance.
StatusOr<RuleOutcome> RuleExpression::EvaluateOnField(const Message& holder,
                                                      const FieldDescriptor* field) const {
  HV_ASSIGN_OR_RETURN(Value self, FieldValue(holder, field));
  return Outcome(*program_->root, self);
}

// `index` must lie in [0, FieldSize) of `field`; ElementValue does not check it.
StatusOr<RuleOutcome> RuleExpression::EvaluateOnElement(const Message& holder,
                                                        const FieldDescriptor* field,
                                                        int index) const {
  HV_ASSIGN_OR_RETURN(Value self, ElementValue(holder, field, index));
  return Outcome(*program_->root, self);
}

bool FieldIsPresent(const Message& message, const FieldDescriptor* field) {
  return IsPresent(message, field);
}

// Compiles the expression again on every call; nothing is cached.
StatusOr<RuleOutcome> EvaluateRuleExpression(const std::string& expression, const Message& record) {
  HV_ASSIGN_OR_RETURN(RuleExpression program, RuleExpression::Compile(expression));
  return program.EvaluateOnRecord(record);
}

// Checks only tokens and grammar. Field names and value types can fail only during evaluation,
// where a record is available.
Status CheckRuleExpression(const std::string& expression) {
  return RuleExpression::Compile(expression).status();
}

}  // namespace validator
