// Sets or removes an environment variable for a scope, and puts back what was
// there before on the way out.
#pragma once

#include <QByteArray>
#include <QtGlobal>

class EnvSetting {
public:
    // Keeps the variable as it is until the test changes it.
    explicit EnvSetting(const char *name)
        : m_name(name), m_set(qEnvironmentVariableIsSet(name)), m_value(qgetenv(name))
    {
    }
    EnvSetting(const char *name, const QByteArray &value) : EnvSetting(name) { qputenv(name, value); }
    EnvSetting(const EnvSetting &) = delete;
    EnvSetting &operator=(const EnvSetting &) = delete;
    ~EnvSetting()
    {
        if (m_set)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_set;
    QByteArray m_value;
};
