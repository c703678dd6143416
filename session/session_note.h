// LastSessionNote: the last value of one kind that a session left behind
// for a user interface in the same process (the command-line client),
// which reads it once the session's disconnect notice came. Only the last
// session's value is kept; no wire message carries it.
//
// Plain value; event-loop thread only, as the sessions.
#pragma once

template <typename T>
class LastSessionNote {
public:
    void keep(unsigned int handle, const T& value) {
        m_handle = handle;
        m_value = value;
    }
    // The value the session with this handle left; T() when it left none,
    // or when another session left one since.
    T of(unsigned int handle) const { return handle != 0 && handle == m_handle ? m_value : T(); }

private:
    unsigned int m_handle = 0;
    T m_value{};
};
