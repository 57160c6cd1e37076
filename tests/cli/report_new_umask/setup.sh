# A new report gets what a new file gets under this umask: 0640.
umask 027
