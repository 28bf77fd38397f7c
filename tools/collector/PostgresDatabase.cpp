#include "PostgresDatabase.h"

#include <charconv>
#include <cstdlib>
#include <vector>

namespace zubcollector {
namespace {

constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kFloat8 = 701;

// "?N" parameters as PostgreSQL writes them ("$N"); quoted text and names are
// left alone. Also tells which parameters the text refers to.
std::string dollarParameters(std::string_view sql, std::vector<bool>& used) {
    std::string out;
    out.reserve(sql.size() + 8);
    used.clear();
    char quote = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (quote) {
            if (c == quote) quote = 0;
            out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            out += c;
        } else if (c == '?') {
            out += '$';
            int n = 0;
            std::size_t j = i + 1;
            while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + (sql[j++] - '0');
            if (n > 0) {
                if (used.size() < static_cast<std::size_t>(n)) used.resize(static_cast<std::size_t>(n), false);
                used[static_cast<std::size_t>(n - 1)] = true;
            }
            out.append(sql.substr(i + 1, j - i - 1));
            i = j - 1;
        } else {
            out += c;
        }
    }
    return out;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class PostgresStatement final : public StatementImpl {
public:
    PostgresStatement(PostgresDatabase& db, std::string sql, std::vector<bool> used)
        : db_(db), sql_(std::move(sql)), used_(std::move(used)), values_(used_.size()),
          kinds_(used_.size(), Kind::Unknown) {}
    ~PostgresStatement() override { PQclear(result_); }
    PostgresStatement(const PostgresStatement&) = delete;
    PostgresStatement& operator=(const PostgresStatement&) = delete;

    void bindInteger(int index, std::int64_t value) override { set(index, Kind::Integer, std::to_string(value)); }
    void bindText(int index, std::string_view text) override {
        std::string value(text);
        // PostgreSQL's text has no NUL character.
        for (std::size_t at = value.find('\0'); at != std::string::npos; at = value.find('\0', at)) {
            value.replace(at, 1, "\xEF\xBF\xBD");
        }
        set(index, Kind::Text, std::move(value));
    }
    void bindReal(int index, double value) override {
        char text[40];
        const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
        set(index, Kind::Real, std::string(text, ec == std::errc() ? end : text));
    }
    void bindNull(int index, Kind kind) override {
        if (!inRange(index)) return;
        values_[static_cast<std::size_t>(index - 1)].reset();
        kinds_[static_cast<std::size_t>(index - 1)] = kind;
    }

    bool step() override {
        if (!executed_) execute();
        if (!ok_) return false;
        ++row_;
        return row_ < PQntuples(result_);
    }
    bool done() const override { return executed_ && ok_ && row_ >= PQntuples(result_); }
    bool failed() const override { return executed_ && !ok_; }
    void reset() override {
        PQclear(result_);
        result_ = nullptr;
        executed_ = false;
        ok_ = false;
        row_ = -1;
        for (auto& value : values_) value.reset();
        std::fill(kinds_.begin(), kinds_.end(), Kind::Unknown);
    }
    bool isNull(int column) const override { return PQgetisnull(result_, row_, column) != 0; }
    std::int64_t integer(int column) const override {
        const std::string_view text = textView(column);
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size()) return value;
        return static_cast<std::int64_t>(real(column));  // a numeric with a fraction
    }
    double real(int column) const override {
        const std::string text(textView(column));
        return std::strtod(text.c_str(), nullptr);
    }
    std::string_view textView(int column) const override {
        if (!result_ || row_ < 0 || row_ >= PQntuples(result_) || PQgetisnull(result_, row_, column)) return {};
        return std::string_view(PQgetvalue(result_, row_, column),
                                static_cast<std::size_t>(PQgetlength(result_, row_, column)));
    }

private:
    bool inRange(int index) const { return index >= 1 && static_cast<std::size_t>(index) <= values_.size(); }
    void set(int index, Kind kind, std::string value) {
        if (!inRange(index)) return;
        values_[static_cast<std::size_t>(index - 1)] = std::move(value);
        kinds_[static_cast<std::size_t>(index - 1)] = kind;
    }

    void execute() {
        executed_ = true;
        std::string signature;
        std::vector<Oid> types;
        types.reserve(kinds_.size());
        for (std::size_t i = 0; i < kinds_.size(); ++i) {
            const Kind kind = kinds_[i];
            // A parameter the text does not use still needs a type: any will do.
            const Oid unknown = used_[i] ? 0 : kText;
            const Oid oid = kind == Kind::Integer ? kInt8 : kind == Kind::Text ? kText : kind == Kind::Real ? kFloat8 : unknown;
            types.push_back(oid);
            signature += kind == Kind::Integer ? 'i' : kind == Kind::Text ? 't' : kind == Kind::Real ? 'r' : 'u';
        }
        // The name is looked up by the whole text once per kind of binding and
        // session, and kept here for the runs after.
        if (signature != preparedSignature_ || db_.session() != preparedSession_) {
            preparedName_ = db_.preparedName(sql_, signature, types);
            if (preparedName_.empty()) {
                preparedSignature_.clear();
                return;
            }
            preparedSignature_ = signature;
            preparedSession_ = db_.session();
        }
        const std::string& name = preparedName_;
        std::vector<const char*> values;
        values.reserve(values_.size());
        for (const auto& value : values_) values.push_back(value ? value->c_str() : nullptr);
        result_ = PQexecPrepared(db_.handle(), name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                 nullptr, 0);
        ok_ = db_.noteResult(result_);
    }

    PostgresDatabase& db_;
    std::string sql_;
    std::vector<bool> used_;  // per parameter: whether the text refers to it
    std::vector<std::optional<std::string>> values_;
    std::vector<Kind> kinds_;
    std::string preparedSignature_;  // the binding kinds preparedName_ is for
    std::string preparedName_;
    std::uint64_t preparedSession_ = 0;
    PGresult* result_ = nullptr;
    bool executed_ = false;
    bool ok_ = false;
    int row_ = -1;
};

}  // namespace

std::string PostgresDatabase::redacted(const std::string& url) {
    // postgresql://user:password@host/...: the password goes.
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t at = url.find('@', scheme + 3);
    const std::size_t colon = url.find(':', scheme + 3);
    if (at == std::string::npos || colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon) + ":***" + url.substr(at);
}

std::unique_ptr<PostgresDatabase> PostgresDatabase::open(const std::string& url, Mode mode, std::string& error) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        error = "cannot open database " + redacted(url) + ": " +
                (conn ? trimmed(PQerrorMessage(conn)) : std::string("out of memory"));
        PQfinish(conn);
        return nullptr;
    }
    std::unique_ptr<PostgresDatabase> db(new PostgresDatabase(conn, mode));
    std::string why;
    if (!db->setUp(why)) {
        error = "cannot open database " + redacted(url) + ": " + why;
        return nullptr;
    }
    return db;
}

bool PostgresDatabase::setUp(std::string& error) {
    // Times are whole seconds computed by the collector; the server's zone and
    // messages' language must not change what it stores or says.
    const bool ok = exec("SET client_encoding = 'UTF8'", error) && exec("SET TimeZone = 'UTC'", error) &&
                    exec("SET client_min_messages = warning", error) &&
                    (mode_ != Mode::ReadOnly || exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", error));
    if (ok && mode_ == Mode::ReadWrite) {
        // A writer runs the same few statements over and over with new values:
        // each is planned once for any values rather than anew at each of its first
        // runs. Plans do not change results; a server without the setting plans as
        // before.
        std::string ignored;
        exec("SET plan_cache_mode = force_generic_plan", ignored);
    }
    return ok;
}

bool PostgresDatabase::reconnect() {
    if (healthy()) return true;
    PQreset(conn_);
    prepared_.clear();  // a new session knows none of them
    ++session_;
    std::string ignored;
    return healthy() && setUp(ignored);
}

PostgresDatabase::~PostgresDatabase() { PQfinish(conn_); }

bool PostgresDatabase::noteResult(const PGresult* result) {
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        const char* rows = PQcmdTuples(const_cast<PGresult*>(result));
        changes_ = rows && *rows ? std::strtoll(rows, nullptr, 10) : 0;
        return true;
    }
    lastError_ = trimmed(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
    if (lastError_.empty()) lastError_ = trimmed(PQerrorMessage(conn_));
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    lastState_ = state ? state : "";
    return false;
}

bool PostgresDatabase::lastFailureIsTransient() const {
    return lastState_ == "40P01" || lastState_ == "40001";  // deadlock, serialisation failure
}

bool PostgresDatabase::exec(const char* sql, std::string& error) {
    PGresult* result = PQexec(conn_, sql);
    const bool ok = noteResult(result);
    PQclear(result);
    if (!ok) error = lastError_;
    return ok;
}

std::string PostgresDatabase::preparedName(const std::string& sql, const std::string& signature,
                                           const std::vector<Oid>& types) {
    const auto key = std::make_pair(sql, signature);
    if (const auto found = prepared_.find(key); found != prepared_.end()) return found->second;
    const std::string name = "zub_" + std::to_string(prepared_.size() + 1);
    PGresult* result = PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data());
    const bool ok = noteResult(result);
    PQclear(result);
    if (!ok) return {};
    prepared_.emplace(key, name);
    return name;
}

std::unique_ptr<StatementImpl> PostgresDatabase::prepareImpl(std::string_view sql, std::string&) {
    std::vector<bool> used;
    std::string text = dollarParameters(sql, used);
    return std::make_unique<PostgresStatement>(*this, std::move(text), std::move(used));
}

}  // namespace zubcollector
