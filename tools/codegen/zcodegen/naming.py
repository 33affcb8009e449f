"""Name conversions shared by the emitters."""

import re

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
    "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
    "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
    "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
    "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
    "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
    "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
}


def words(name: str) -> list[str]:
    """Splits an identifier into words: at non-alphanumerics, at a lower-to-upper change, and
    before the last capital of a run of capitals that a lower-case letter follows ("MQTTConfig"
    gives MQTT, Config). Digits stay with the word they follow ("SCD4X", "V4")."""
    out = []
    for part in re.split(r"[^0-9A-Za-z]+", name):
        if not part:
            continue
        start = 0
        mode = None  # "lower", "upper" or None at a boundary
        for i, c in enumerate(part):
            nxt = part[i + 1] if i + 1 < len(part) else None
            if nxt is None:
                break
            next_mode = "lower" if c.islower() else "upper" if c.isupper() else mode
            if next_mode == "lower" and nxt.isupper():
                out.append(part[start:i + 1])
                start = i + 1
                mode = None
            elif mode == "upper" and c.isupper() and nxt.islower():
                out.append(part[start:i])
                start = i
                mode = next_mode
            else:
                mode = next_mode
        out.append(part[start:])
    return [w for w in out if w]


def upper_camel(name: str) -> str:
    """"MQTTConfig" -> "MqttConfig", "SCD4X_config" -> "Scd4xConfig"."""
    return "".join(w[:1].upper() + w[1:].lower() for w in words(name))


def snake(name: str) -> str:
    """"canShutdown" -> "can_shutdown", "hasPKC" -> "has_pkc", "ToRadio" -> "to_radio"."""
    return "_".join(w.lower() for w in words(name))


def cpp_identifier(name: str) -> str:
    return name + "_" if name in CPP_KEYWORDS else name
