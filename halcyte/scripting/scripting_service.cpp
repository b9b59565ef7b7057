/*
 * Serves the script commands on D-Bus through one virtual object at a fixed path. start() exports
 * the object and then claims the service name, and stop() takes both back in reverse. Each method
 * call is matched to a command by its member name, its two arguments are decoded into a
 * ScriptInput, and ScriptCommands::perform() runs it with a context built from the shared
 * environment. The answer goes out from the completion callback, as a text reply or as an error.
 */
#include "halcyte/scripting/scripting_service.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QFile>
#include <QVariantMap>

#include "Platform/core/log.h"

namespace halcyte {

namespace {

// A named argument as the commands take it: texts, booleans and numbers; anything else null.
nlohmann::json argumentValue(const QVariant& value) {
  // Chosen by the stored type without converting, so the text "5" stays a text. Integers widen to
  // 64 bits with their signedness kept. A type such as a list becomes null, but its name still
  // appears among the arguments.
  switch (value.metaType().id()) {
    case QMetaType::QString: return value.toString().toStdString();
    case QMetaType::Bool: return value.toBool();
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return value.toULongLong();
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::LongLong: return value.toLongLong();
    case QMetaType::Double: return value.toDouble();
    default: return nullptr;
  }
}

std::optional<ScriptInput> inputOf(const QDBusMessage& message) {
  const QList<QVariant> arguments = message.arguments();
  // Checking the signature first means that both positions and types are known below: a text at
  // index 0 and a dictionary at index 1.
  if (message.signature() != "sa{sv}" || arguments.size() != 2) return std::nullopt;
  ScriptInput input;
  input.direct = arguments[0].toString().toStdString();
  // QtDBus delivers a dictionary as a still marshalled QDBusArgument, and qdbus_cast unpacks it
  // into a map.
  QVariantMap named = qdbus_cast<QVariantMap>(arguments[1]);
  for (auto entry = named.constBegin(); entry != named.constEnd(); ++entry) {
    input.arguments[entry.key().toStdString()] = argumentValue(entry.value());
  }
  return input;
}

}  // namespace

// The exported object: every call of the interface becomes one command.
class ScriptingObject final : public QDBusVirtualObject {
 public:
  explicit ScriptingObject(ScriptingService::Environment& env) : env_(env) {}

  QString introspect(const QString&) const override { return ScriptingService::introspectionXML(); }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    // D-Bus lets a caller leave the interface out, so an empty one is accepted. Returning false
    // tells QtDBus that this object did not handle the message.
    if (!message.interface().isEmpty() && message.interface() != ScriptingService::kInterface) return false;
    auto command = ScriptCommands::commandNamed(message.member().toStdString());
    if (!command) {
      connection.send(message.createErrorReply(QDBusError::UnknownMethod,
                                               QStringLiteral("No such command: ") + message.member()));
      // True even though the command is unknown, because the error just sent already is the reply.
      return true;
    }
    auto input = inputOf(message);
    if (!input) {
      connection.send(message.createErrorReply(QDBusError::InvalidArgs,
                                               QStringLiteral("Expected a text and a dictionary (sa{sv})")));
      return true;
    }
    // Must come before perform(): it tells QtDBus not to answer by itself when this method
    // returns, which leaves the reply to the callback.
    message.setDelayedReply(true);
    // The application is asked for on each call and not remembered, so a command sees the current
    // one, or null when there is none.
    ScriptContext context{env_.executor, env_.defaults, env_.hostSettings, env_.alerts,
                          env_.app ? env_.app() : nullptr};
    QDBusConnection replyTo = connection;
    // The message and connection are captured as copies because the callback may run after this
    // method has returned and its reference parameters are gone.
    ScriptCommands::perform(*command, context, *input, [message, replyTo](ScriptResult result) mutable {
      if (result.error) {
        replyTo.send(message.createErrorReply(ScriptingService::kErrorName, QString::fromStdString(*result.error)));
      } else {
        // A command without a value still gets a reply, holding the empty text, so the caller is
        // not left waiting.
        replyTo.send(message.createReply(QString::fromStdString(result.value.value_or(""))));
      }
    });
    return true;
  }

 private:
  // Refers to the service's own member. The service also owns this object and drops it in stop(),
  // which its destructor calls, so the reference does not outlive its target.
  ScriptingService::Environment& env_;
};

ScriptingService::ScriptingService(Environment environment, std::optional<QDBusConnection> connection)
    : env_(std::move(environment)), connection_(connection ? *connection : QDBusConnection::sessionBus()) {}

ScriptingService::~ScriptingService() { stop(); }

bool ScriptingService::start() {
  if (running_) return true;
  if (!connection_.isConnected()) {
    logLine("Scripting", "no session bus: scripting is off");
    return false;
  }
  object_ = std::make_unique<ScriptingObject>(env_);
  // The object is exported before the name is claimed, so a client that sees the name appear finds
  // the object already there.
  if (!connection_.registerVirtualObject(kObjectPath, object_.get())) {
    logLine("Scripting", std::string("cannot export ") + kObjectPath + ": scripting is off");
    object_.reset();
    return false;
  }
  if (!connection_.registerService(kServiceName)) {
    logLine("Scripting", std::string("cannot own ") + kServiceName + " (" +
                             connection_.lastError().message().toStdString() + "): scripting is off");
    // Undoes the export before the object is destroyed. With object_ empty and running_ still
    // false, a later start() can try again from the beginning.
    connection_.unregisterObject(kObjectPath);
    object_.reset();
    return false;
  }
  running_ = true;
  logLine("Scripting", std::string("serving ") + kInterface + " at " + kObjectPath);
  return true;
}

void ScriptingService::stop() {
  // Makes a repeated stop, or one without a successful start, do nothing.
  if (!object_) return;
  // The name goes first, so new callers stop finding the service before its object disappears.
  if (running_ && connection_.isConnected()) connection_.unregisterService(kServiceName);
  connection_.unregisterObject(kObjectPath);
  object_.reset();
  running_ = false;
}

QString ScriptingService::introspectionXML() {
  // Read once and kept, including an empty result when the resource cannot be opened or holds no
  // interface element.
  static const QString fragment = [] {
    QFile file(QStringLiteral(":/scripting/io.halcyte.Scripting1.xml"));
    if (!file.open(QIODevice::ReadOnly)) return QString();
    QString document = QString::fromUtf8(file.readAll());
    qsizetype first = document.indexOf(QStringLiteral("<interface"));
    qsizetype last = document.lastIndexOf(QStringLiteral("</interface>"));
    if (first < 0 || last < first) return QString();
    // `last` marks where the closing tag begins, so its 12 characters are added to keep it. With
    // first at 100 and last at 400, the length is 400 + 12 - 100 = 312.
    return document.mid(first, last + qsizetype(std::char_traits<char>::length("</interface>")) - first);
  }();
  return fragment;
}

}  // namespace halcyte
