#!/usr/bin/env python3
# Claude Code status line of Quenda.
#
# Claude Code runs this with a JSON description of the session on standard input and shows what
# it prints. The plan usage found in the description is kept per Claude profile in
# <data folder>/ai-usage/claude/<profile>.json, where the Quenda desktop program reads it.
#
# Whatever happens, this ends with status 0 and never stops Claude Code: bad input prints
# nothing, and a record that cannot be stored leaves the previous one in place.

import datetime
import json
import math
import os
import re
import sys

RECORD_FORMAT = 3
MAX_SESSIONS = 12
SESSION_AGE_MS = 86_400_000
MAX_DEPTH = 3
APP_ID = "br.com.halvert.quenda"

USED_KEYS = ("used_percentage", "usedPercentage", "used_percent", "usedPercent",
             "percentage", "percent", "utilization")
RESET_KEYS = ("resets_at", "resetsAt", "reset_at", "resetAt", "resets_at_ms", "resetsAtMs")
MINUTES_KEYS = ("window_minutes", "windowMinutes", "window_size_minutes")

# The desktop reader takes these as unsigned 64-bit integers.
MAX_INTEGER = 2 ** 63 - 1


def as_number(value):
    """A finite float, or None. True and false are not numbers; "42%" is."""
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        number = float(value)
    elif isinstance(value, str):
        try:
            number = float(value.strip().rstrip("%"))
        except ValueError:
            return None
    else:
        return None
    return number if math.isfinite(number) else None


def as_time_ms(value):
    """Milliseconds since the epoch from seconds, milliseconds or an ISO 8601 text; or None."""
    number = as_number(value)
    if number is not None:
        ms = int(number * 1000) if number < 1e12 else int(number)
    elif isinstance(value, str):
        try:
            moment = datetime.datetime.fromisoformat(value.strip().replace("Z", "+00:00"))
            ms = int(moment.timestamp() * 1000)
        except (ValueError, OverflowError, OSError):
            return None
    else:
        return None
    return ms if 0 <= ms <= MAX_INTEGER else None


def first_present(record, keys):
    for key in keys:
        if record.get(key) is not None:
            return record[key]
    return None


def text_or_none(value):
    return value if isinstance(value, str) and value else None


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def window_label(key, minutes):
    if minutes:
        if minutes <= 60:
            return f"{int(minutes)} min"
        if minutes < 1440:
            return f"{round(minutes / 60)} h"
        if minutes >= 10000:
            return "Semana"
        return f"{round(minutes / 1440)} d"
    lowered = str(key).lower()
    if any(word in lowered for word in ("five", "5h", "session", "sessao")):
        return "Sessão"
    if any(word in lowered for word in ("seven", "week", "7d")):
        return "Semana"
    words = str(key).replace("_", " ").strip()
    return words[:1].upper() + words[1:].lower()


def find_windows(value, key, depth):
    if depth > MAX_DEPTH:
        return []
    if isinstance(value, list):
        windows = []
        for index, element in enumerate(value):
            element_key = f"{key}.{index}"
            if isinstance(element, dict):
                own = element.get("id")
                if own is not None and own is not False and own != 0 and own != "":
                    element_key = own
            windows.extend(find_windows(element, element_key, depth + 1))
        return windows
    if not isinstance(value, dict):
        return []
    used = as_number(first_present(value, USED_KEYS))
    if used is not None:
        minutes = as_number(first_present(value, MINUTES_KEYS))
        if minutes is not None and minutes < 0:
            minutes = None  # a negative length is no length
        window_minutes = int(minutes) if minutes else None
        if window_minutes is not None and window_minutes > MAX_INTEGER:
            window_minutes = None
        return [{
            "id": str(key),
            "label": window_label(key, minutes),
            "usedPercent": used,
            "windowMinutes": window_minutes,
            "resetsAtMs": as_time_ms(first_present(value, RESET_KEYS)),
        }]
    windows = []
    for member_key, member in value.items():
        windows.extend(find_windows(member, member_key, depth + 1))
    return windows


def window_rank(window):
    if window["windowMinutes"] is not None:
        return window["windowMinutes"]
    text = f"{window['id']} {window['label']}".lower()
    if any(word in text for word in ("five", "5h", "session", "sessão")):
        return 300
    if any(word in text for word in ("seven", "week", "7d", "semana")):
        return 10080
    return 100000


def config_folder():
    """The folder as named, and the folder it really is once links are resolved."""
    folder = os.path.abspath(os.path.expanduser(os.environ.get("CLAUDE_CONFIG_DIR", "").strip() or "~/.claude"))
    return folder, os.path.realpath(folder)


def profile_key(folder):
    name = re.split(r"[/\\]", folder.rstrip("/\\"))[-1].lstrip(".")
    key = "".join(c for c in ascii_lower(name) if c in "abcdefghijklmnopqrstuvwxyz0123456789._-")
    return key or "perfil"


def data_folder():
    override = os.environ.get("QUENDA_APP_SUPPORT", "")
    if override:
        return os.path.realpath(os.path.expanduser(override))
    home = os.path.expanduser("~")
    if sys.platform == "win32":
        base = os.environ.get("APPDATA") or os.path.join(home, "AppData", "Roaming")
        return os.path.join(base, APP_ID)
    if sys.platform == "darwin":
        return os.path.join(home, "Library", "Application Support", APP_ID)
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(home, ".local", "share")
    return os.path.join(base, APP_ID)


def working_folder(description):
    cwd = description.get("cwd")
    if not text_or_none(cwd):
        workspace = description.get("workspace")
        cwd = workspace.get("current_dir") if isinstance(workspace, dict) else None
    return text_or_none(cwd)


def model_name(description, key):
    model = description.get("model")
    return text_or_none(model.get(key)) if isinstance(model, dict) else None


def session_details(description):
    details = {}
    effort = description.get("effort")
    level = effort.get("level") if isinstance(effort, dict) else None
    if isinstance(level, str) and level.strip():
        details["effort"] = level.strip().lower()

    context = description.get("context_window")
    if isinstance(context, dict):
        used = as_number(first_present(context, ("used_percentage", "usedPercentage")))
        size = as_number(first_present(context, ("context_window_size", "contextWindowSize")))
        if used is None and size:
            usage = context.get("current_usage")
            usage = usage if isinstance(usage, dict) else {}
            tokens = sum(as_number(usage.get(key)) or 0.0 for key in
                         ("input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"))
            if tokens:
                used = round(tokens / size * 100, 1)
        if used is not None:
            details["contextUsedPercent"] = min(max(used, 0.0), 100.0)
        if size and size > 0 and int(size) <= MAX_INTEGER and int(size) > 0:
            details["contextWindowSize"] = int(size)

    cost = description.get("cost")
    if isinstance(cost, dict):
        total = as_number(cost.get("total_cost_usd"))
        if total is not None and total >= 0:
            details["costUsd"] = total
    return details


def current_session(description, now):
    session = {
        "sessionId": text_or_none(description.get("session_id")),
        "cwd": working_folder(description),
        "model": model_name(description, "display_name") or model_name(description, "id"),
        "updatedAtMs": now,
    }
    session.update(session_details(description))
    return session


def merged_sessions(previous, session, now):
    def updated(entry):
        value = entry.get("updatedAtMs")
        return value if isinstance(value, int) and not isinstance(value, bool) else 0

    kept = []
    if isinstance(previous, list):
        for entry in previous:
            if not isinstance(entry, dict) or updated(entry) < now - SESSION_AGE_MS:
                continue
            if session["sessionId"] is not None and entry.get("sessionId") == session["sessionId"]:
                continue
            kept.append(entry)
    kept.append(session)
    kept.sort(key=updated, reverse=True)
    return kept[:MAX_SESSIONS]


def plan_of(description):
    for source in (description, description.get("rate_limits")):
        if isinstance(source, dict):
            plan = first_present(source, ("plan_type", "plan"))
            if isinstance(plan, str) and plan:
                return plan
    return None


def lock_exclusively(lock_file):
    try:
        import fcntl
        fcntl.flock(lock_file.fileno(), fcntl.LOCK_EX)
    except ImportError:
        import msvcrt
        if os.path.getsize(lock_file.name) == 0:
            lock_file.write(b"\0")
            lock_file.flush()
        lock_file.seek(0)
        msvcrt.locking(lock_file.fileno(), msvcrt.LK_LOCK, 1)


def publish(description, windows, folder, key, now):
    records = os.path.join(data_folder(), "ai-usage", "claude")
    record_path = os.path.join(records, key + ".json")
    profile_name = os.environ.get("CLAUDE_PROFILE", "").strip() or None
    session = current_session(description, now)
    try:
        os.makedirs(records, exist_ok=True)
        with open(os.path.join(records, key + ".lock"), "ab") as lock_file:
            lock_exclusively(lock_file)
            try:
                with open(record_path, "rb") as previous_file:
                    previous = json.loads(previous_file.read().decode("utf-8"))
            except (OSError, ValueError):
                previous = {}
            if not isinstance(previous, dict):
                previous = {}
            record = {
                "agent": "Claude Code",
                "format": RECORD_FORMAT,
                "profile": key,
                "profileName": profile_name,
                "configDir": folder,
                "plan": plan_of(description),
                "model": session["model"],
                "cwd": session["cwd"],
                "sessionId": session["sessionId"],
                "sessions": merged_sessions(previous.get("sessions"), session, now),
                "windows": windows,
                "raw": description.get("rate_limits"),
                "updatedAtMs": now,
            }
            text = json.dumps(record, ensure_ascii=False, separators=(", ", ": "), allow_nan=False)
            temporary = f"{record_path}.{os.getpid()}.tmp"
            with open(temporary, "wb") as out:
                out.write(text.encode("utf-8", "replace"))
            os.replace(temporary, record_path)
    except (OSError, ValueError):
        pass  # the previous record stays


def status_text(description, windows, details):
    parts = [os.environ.get("CLAUDE_PROFILE", "").strip()]
    cwd = working_folder(description)
    if cwd:
        parts.append(re.split(r"[/\\]", cwd.rstrip("/\\"))[-1])
    parts.append(model_name(description, "display_name") or "")
    parts.append(details.get("effort", ""))
    if "contextUsedPercent" in details:
        parts.append(f"ctx {round(details['contextUsedPercent'])}%")
    for window in windows[:2]:
        parts.append(f"{window['label'].lower()} {round(window['usedPercent'])}%")
    return " · ".join(part for part in parts if part)


def main():
    try:
        description = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    except (OSError, ValueError, RecursionError):
        return
    if not isinstance(description, dict):
        return
    windows = find_windows(description.get("rate_limits"), "rate_limits", 0)
    windows.sort(key=window_rank)
    # The key comes from the name the folder is known by, so that a profile folder kept elsewhere
    # behind a link still has the id the desktop lists it under.
    named, folder = config_folder()
    now = int(datetime.datetime.now().timestamp() * 1000)
    publish(description, windows, folder, profile_key(named), now)
    text = status_text(description, windows, session_details(description))
    if text:
        sys.stdout.buffer.write(text.encode("utf-8", "replace"))
        sys.stdout.flush()


if __name__ == "__main__":
    try:
        main()
    except BaseException:
        pass
    os._exit(0)
