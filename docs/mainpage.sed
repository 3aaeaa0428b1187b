# Doxygen input filter for README.md as the main page. The CMake targets
# kq::osal, kq::log and kq::log_syslog are spelled like the namespace
# kq::osal, so Doxygen would link them to the namespace page; a % before
# them keeps them plain text there, while README.md itself stays as GitHub
# and editors show it. Fenced code blocks (which show a % as it stands) and
# qualified names such as kq::osal::sleep_ms are left alone. Twice, because
# one match takes the character that separates two targets.
/^```/,/^```/b
s/(^|[^%:[:alnum:]_])kq::(osal|log|log_syslog)([^:[:alnum:]_]|$)/\1%kq::\2\3/g
s/(^|[^%:[:alnum:]_])kq::(osal|log|log_syslog)([^:[:alnum:]_]|$)/\1%kq::\2\3/g
