From ops Mon Oct 26 14:20:07 1998 remote from hub
Received: by hub.uucp; Mon, 26 Oct 98 14:20:07 EST
From: ops@hub.uucp
To: mbrown
Subject: Disk quota on hub
Date: Mon, 26 Oct 98 14:20:07 EST
Message-Id: <A0002@hub.uucp>

Your home directory on hub is at 97% of its quota.
Please clean up before the weekend backup.
